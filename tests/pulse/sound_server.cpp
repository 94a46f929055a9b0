/*
 * Runs a private PulseAudio or PipeWire server in a fresh directory under /tmp and drives it with
 * pactl and pacat. start() makes the directory, boot() launches the daemons and loads the null
 * sink if asked, and stopAll() ends them for both restart() and the destructor. The processes are
 * kept in launch order, the one clients connect to last: freeze(), thaw() and kill() act on that
 * last entry, and stopAll() walks the list backwards. Readiness is polled against a deadline, and
 * missing it is reported as a gtest failure.
 */
#include "tests/pulse/sound_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pulse_test {

using testing_support::ChildProcess;
using std::chrono::milliseconds;

namespace {

constexpr const char* kToolPath = "PATH=/usr/bin:/bin";
constexpr milliseconds kServerDeadline{10000};
constexpr milliseconds kPollStep{50};

void makeDirectory(const std::string& path, mode_t mode) {
  std::filesystem::create_directories(path);
  // Creation is subject to the umask; chmod gives exactly the mode asked for.
  chmod(path.c_str(), mode);
}

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Polls `condition` until it holds or the server deadline passes. For conditions only an
// outside tool can observe (a socket that answers, a default that changed).
template <typename Condition>
bool pollUntil(Condition condition) {
  // Each call has its own 10 s. The condition is tried before the clock is checked, so it runs at
  // least once, and a slow tool inside it can overrun the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kServerDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

}  // namespace

const char* serverName(ServerKind kind) { return kind == ServerKind::kPulseAudio ? "PulseAudio" : "PipeWire"; }

// A failed or timed-out tool fails the test, yet its output so far is still returned. Callers that
// expect failures while polling run ChildProcess themselves instead.
std::string runTool(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  auto tool = ChildProcess::exec(argv, environment);
  const auto exit = tool->waitForExit();
  std::string command;
  for (const std::string& word : argv) command += word + " ";
  EXPECT_TRUE(exit && exit->exited && exit->status == 0)
      << command << "ended with " << (exit ? testing_support::describe(*exit) : "a timeout") << ": "
      << tool->stderrBytes();
  return tool->stdoutBytes();
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<SoundServer> SoundServer::start(ServerKind kind, const ServerOptions& options) {
  std::string dir = std::string("/tmp/tap-") + (kind == ServerKind::kPulseAudio ? "pa" : "pw") + ".XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  std::unique_ptr<SoundServer> server(new SoundServer(kind, dir, options));  // removes it when done
  makeDirectory(server->dir_ + "/run", 0700);
  makeDirectory(server->dir_ + "/home", 0700);
  server->boot();
  return server;
}

void SoundServer::boot() {
  if (kind_ == ServerKind::kPulseAudio) {
    startPulseAudio(options_);
  } else {
    startPipeWire(options_);
  }
  if (options_.withSink) {
    // The index pactl printed, kept as text.
    sinkModule_ = loadNullSink("tapsink");
    // Without a session manager PipeWire keeps no default at all ("Not supported").
    if (!options_.withSessionManager) return;
    setDefaultSink("tapsink");
    EXPECT_TRUE(waitForDefaultSink("tapsink")) << "the private server never made tapsink its default";
  }
}

// Keeps dir_ and options_, so whatever the servers saved under home, config and state is there for
// the next run, while the null sink is loaded anew.
void SoundServer::restart() {
  stopAll();
  // It pointed into processes_, which stopAll() has just emptied, and boot() sets it again only
  // when a session manager is wanted.
  sessionManager_ = nullptr;
  // start() takes these sockets' appearance for readiness; the last run's must not count.
  std::error_code ignored;
  std::filesystem::remove(dir_ + "/run/bus", ignored);
  std::filesystem::remove(dir_ + "/run/pipewire-0", ignored);
  boot();
}

SoundServer::~SoundServer() {
  // The daemons go first, since they still write logs and state into the directory.
  stopAll();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> SoundServer::serverEnvironment() const {
  return {kToolPath,
          "HOME=" + dir_ + "/home",
          "XDG_RUNTIME_DIR=" + dir_ + "/run",
          "XDG_CONFIG_HOME=" + dir_ + "/config",
          "XDG_STATE_HOME=" + dir_ + "/state",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/run/bus"};
}

// Both kinds of server put their socket at pulse/native under XDG_RUNTIME_DIR, so the same client
// settings serve either one.
std::vector<std::string> SoundServer::clientEnvironment() const {
  return {kToolPath, "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run",
          "PULSE_SERVER=unix:" + dir_ + "/run/pulse/native"};
}

// With exec the shell becomes the server, so the pid kept here is the server's own and signals
// reach it, not a shell around it. The command line is parsed by that shell, so an argument with
// spaces needs quotes.
void SoundServer::launch(const std::string& name, const std::string& commandLine) {
  // Logs go to files: a server that filled an undrained pipe would stall.
  processes_.push_back(ChildProcess::exec(
      {"/bin/sh", "-c", "exec " + commandLine + " >" + dir_ + "/" + name + ".log 2>&1"}, serverEnvironment()));
}

bool SoundServer::waitUntilAnswering() const {
  // An answered request proves more than a socket file does. The early refusals are expected, so
  // this avoids runTool(), which would count each as a test failure.
  return pollUntil([this] {
    auto probe = ChildProcess::exec({"/usr/bin/pactl", "info"}, clientEnvironment());
    const auto exit = probe->waitForExit();
    return exit && exit->exited && exit->status == 0;
  });
}

void SoundServer::startPulseAudio(const ServerOptions& options) {
  // With -n the default script is not read, so only the modules named here are loaded and no
  // hardware sinks turn up. The idle time of -1 keeps the server alive with no client connected.
  std::string command =
      "/usr/bin/pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=no"
      " --realtime=no --high-priority=no --log-level=info --log-target=stderr"
      " --load=module-native-protocol-unix";
  if (options.withStreamRestore) command += " --load=module-stream-restore";
  if (options.withSuspendOnIdle) command += " '--load=module-suspend-on-idle timeout=1'";
  if (options.withRefusingSocket) {
    // Anyone may reach this socket (its directory is 0755), and it checks the cookie.
    makeDirectory(dir_ + "/open", 0755);
    command += " '--load=module-native-protocol-unix socket=" + refusingSocketPath() + " auth-anonymous=0'";
  }
  launch("pulseaudio", command);
  ASSERT_TRUE(waitUntilAnswering()) << "PulseAudio did not answer; see " << dir_ << "/pulseaudio.log";
}

// The order matters: the settings are written before the daemons that read them start, the bus is
// up before pipewire, and pipewire's socket exists before the session manager and the pulse server
// connect to it.
void SoundServer::startPipeWire(const ServerOptions& options) {
  // Without /sys/class/dmi PipeWire does not know it runs in a virtual machine and lets a
  // 10 ms client shrink the graph to 256 frames; the null sink then drops blocks.
  writeFile(dir_ + "/config/pipewire/pipewire.conf.d/50-vm.conf",
            "context.properties = { default.clock.min-quantum = 1024 }\n");
  // The same floor for pulse clients, as a fraction of a second: 1024 frames at 48000 Hz is about
  // 21.3 ms.
  writeFile(dir_ + "/config/pipewire/pipewire-pulse.conf.d/50-vm.conf",
            "pulse.properties = { pulse.min.quantum = 1024/48000 }\n");
  launch("dbus", "/usr/bin/dbus-daemon --session --nofork --nopidfile --address=unix:path=" + dir_ + "/run/bus");
  ASSERT_TRUE(pollUntil([this] { return std::filesystem::exists(dir_ + "/run/bus"); })) << "no session bus";
  launch("pipewire", "/usr/bin/pipewire");
  ASSERT_TRUE(pollUntil([this] { return std::filesystem::exists(dir_ + "/run/pipewire-0"); })) << "no pipewire";
  if (options.withSessionManager) {
    launch("wireplumber", "/usr/bin/wireplumber");
    // Not an owner. It stays valid as processes_ grows, because the vector moves its pointers and
    // not the processes they point to.
    sessionManager_ = processes_.back().get();
  }
  // Launched last on purpose: freeze(), thaw() and kill() take processes_.back() to be the server
  // clients talk to.
  launch("pipewire-pulse", "/usr/bin/pipewire-pulse");
  ASSERT_TRUE(waitUntilAnswering()) << "pipewire-pulse did not answer; see " << dir_;
  // Its built-in fallback sink would hide "no sink at all"; every case brings its own.
  pactl({"unload-module", "module-always-sink"});
  ASSERT_TRUE(pollUntil([this] { return pactl({"list", "short", "sinks"}).empty(); })) << "auto_null stayed";
}

std::string SoundServer::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runTool(argv, clientEnvironment());
}

std::string SoundServer::loadNullSink(const std::string& name, const std::string& format, int rateHz,
                                      int channels) const {
  // pactl prints the new module's index and a newline; the loop below strips the ending so that
  // the index can be passed back as an argument.
  std::string module = pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rateHz),
                              "channels=" + std::to_string(channels), "format=" + format, "norewinds=1"});
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
  EXPECT_TRUE(pollUntil([&] { return pactl({"list", "short", "sinks"}).find(name) != std::string::npos; }));
  return module;
}

void SoundServer::setDefaultSink(const std::string& name) const {
  // PipeWire's pulse server answers "Not supported" until the session manager has published
  // its default-device settings, which a loaded machine can take a while to do.
  std::string lastError;
  // Retries directly rather than through pactl(), where each early refusal would fail the test.
  // Only the last attempt's message is reported.
  const bool set = pollUntil([&] {
    auto tool = ChildProcess::exec({"/usr/bin/pactl", "set-default-sink", name}, clientEnvironment());
    const auto exit = tool->waitForExit();
    lastError = tool->stderrBytes();
    return exit && exit->exited && exit->status == 0;
  });
  EXPECT_TRUE(set) << "pactl set-default-sink " << name << ": " << lastError;
}

bool SoundServer::waitForDefaultSink(const std::string& name) const {
  // Compares the whole output, newline included, so waiting for "tapsink" is not satisfied by
  // "tapsink2".
  return pollUntil([&] { return pactl({"get-default-sink"}) == name + "\n"; });
}

// Returns while pacat is still playing; the caller holds the process. The file is raw samples with
// no header, so it must hold 48 kHz 32-bit floats interleaved in `channels` channels.
std::unique_ptr<ChildProcess> SoundServer::play(const std::string& sink, const std::string& file, int channels) const {
  return ChildProcess::exec({"/usr/bin/pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                             "--channels=" + std::to_string(channels), "--device=" + sink, file},
                            clientEnvironment());
}

void SoundServer::freeze() {
  ::kill(processes_.back()->pid(), SIGSTOP);
  // Tells stopAll() that a process must be continued before it can end.
  frozen_ = true;
}

void SoundServer::thaw() {
  ::kill(processes_.back()->pid(), SIGCONT);
  frozen_ = false;
}

// The process stays in processes_, so the entries keep their order and the last one is still the
// server.
void SoundServer::stopSessionManager() {
  ASSERT_NE(sessionManager_, nullptr) << "this server has no session manager of its own";
  sessionManager_->sendSignal(SIGTERM);
  EXPECT_TRUE(sessionManager_->waitForExit().has_value());
}

void SoundServer::kill() { processes_.back()->sendSignal(SIGKILL); }  // reaped when stopped

void SoundServer::stopAll() {
  // Last launched, first stopped: the pulse server and session manager end before the pipewire and
  // bus they depend on.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    // A stopped process does not act on SIGTERM until it is continued. Those that were never
    // frozen are unaffected by SIGCONT.
    if (frozen_) (*it)->sendSignal(SIGCONT);
    (*it)->sendSignal(SIGTERM);
    (*it)->waitForExit(milliseconds(5000));  // kills and reaps it if it lingers
  }
  processes_.clear();
}

}  // namespace pulse_test
