// Private sound servers for end-to-end tests: each test starts its own, in a fresh
// directory, with a 48 kHz float null sink, and stops every process it started by pid.
// Clients reach it only through the environment clientEnvironment() gives them, so no
// other server on the machine is ever touched.
//
// Used from the test's main thread only.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/child_process.h"

namespace pulse_test {

enum class ServerKind { kPulseAudio, kPipeWire };
const char* serverName(ServerKind kind);
inline void PrintTo(ServerKind kind, std::ostream* out) { *out << serverName(kind); }

// Names a case of a (server, case) table: "PipeWire_ReaderStalls20s".
struct ServerCaseName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return std::string(serverName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
  }
};

struct ServerOptions {
  bool withSink = true;              // "tapsink", the default sink
  bool withSessionManager = true;    // PipeWire: start WirePlumber
  bool withStreamRestore = false;    // PulseAudio: load module-stream-restore
  bool withRefusingSocket = false;   // PulseAudio: a second socket that checks cookies
  bool withSuspendOnIdle = false;    // PulseAudio: idle sinks suspend after a second, as on a desktop
};

class SoundServer {
 public:
  // Starts the server and waits (bounded) until it answers. Fails the test on error.
  static std::unique_ptr<SoundServer> start(ServerKind kind, const ServerOptions& options);
  ~SoundServer();  // stops every process it started, by pid, and removes its directory

  ServerKind kind() const { return kind_; }
  const std::string& directory() const { return dir_; }
  // What a client needs to reach this server and nothing else: PULSE_SERVER, its runtime
  // directory and home.
  std::vector<std::string> clientEnvironment() const;
  // The cookie-checking socket of withRefusingSocket, in a directory anyone may traverse.
  std::string refusingSocketPath() const { return dir_ + "/open/native"; }

  // Runs pactl against this server; returns its stdout. A failure fails the test.
  std::string pactl(const std::vector<std::string>& arguments) const;
  // Loads a null sink (48 kHz float stereo unless told otherwise); returns the module's number.
  std::string loadNullSink(const std::string& name, const std::string& format = "float32le", int rateHz = 48000,
                           int channels = 2) const;
  void setDefaultSink(const std::string& name) const;
  // Waits (bounded) until the server names `name` as its default sink.
  bool waitForDefaultSink(const std::string& name) const;
  // Plays raw float32 48 kHz `file` (`channels` channels) into `sink`; the caller waits
  // for it or not.
  std::unique_ptr<testing_support::ChildProcess> play(const std::string& sink, const std::string& file,
                                                      int channels = 2) const;
  // The server's own socket, for a client that reaches it through a relay.
  std::string socketPath() const { return dir_ + "/run/pulse/native"; }

  // SIGSTOP/SIGCONT/SIGKILL the process that speaks the pulse protocol; return at once.
  void freeze();
  void thaw();
  void kill();
  // PipeWire: ends WirePlumber (as when it crashes); the server itself runs on.
  void stopSessionManager();
  // After kill(): stops what is left of the server and starts it again as start() did, in
  // the same directory, so clients find it on the same socket. Waits (bounded) until it
  // answers with its sink in place.
  void restart();

  const std::string& sinkModule() const { return sinkModule_; }

 private:
  SoundServer(ServerKind kind, std::string dir, const ServerOptions& options)
      : kind_(kind), dir_(std::move(dir)), options_(options) {}
  void boot();
  std::vector<std::string> serverEnvironment() const;
  void launch(const std::string& name, const std::string& commandLine);
  bool waitUntilAnswering() const;
  void startPulseAudio(const ServerOptions& options);
  void startPipeWire(const ServerOptions& options);
  void stopAll();

  ServerKind kind_;
  std::string dir_;
  ServerOptions options_;
  std::string sinkModule_;
  // In start order; stopped in reverse. The last one speaks the pulse protocol.
  std::vector<std::unique_ptr<testing_support::ChildProcess>> processes_;
  bool frozen_ = false;
  testing_support::ChildProcess* sessionManager_ = nullptr;  // one of processes_, or null
};

// A temporary directory, removed (recursively) when destroyed.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a short helper program (pactl, sox, ...) to completion under the usual deadline.
// Returns its stdout; fails the test on a non-zero exit.
std::string runTool(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

}  // namespace pulse_test
