// The process's one connection to the sound server (a libpulse context).
//
// Sound-server thread only (see sound_server_thread.h): made, used and observed there.
// One attempt per process: the first caller starts it, later callers get the same outcome,
// so the access check, the content query and the stream never disagree about the server.
#pragma once

#include <pulse/context.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/pulse/sound_server_thread.h"

namespace pulse {

struct ConnectOutcome {
  pa_context* context = nullptr;  // ready, or null on failure
  int errorCode = 0;              // libpulse's error number on failure (PA_ERR_*)
  std::string description;        // libpulse's text for it, or our own for the time limit
};

// How the server shows each of our connections (client lists, per-application volume memory).
inline constexpr const char* kClientName = "tolvane-audio-tap";
// A server that accepts the socket but never answers (stopped, or wedged) would otherwise
// keep a connection waiting forever, and start-up with no status line for the host.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{5000};
inline constexpr const char* kConnectTimeLimitText = "sound server connection not ready within 5 s";

// libpulse's description of error number `code`, e.g. "Connection refused".
std::string errorText(int code);
// Why `context` (or one of its streams) failed: libpulse's error number, never 0, so a
// failure can never read as success.
int failureCode(pa_context* context);

class ServerConnection {
 public:
  static ServerConnection& instance();

  // Calls `done` once, on this thread, when the connection is ready or has failed; at once
  // (before returning) when the outcome is already known.
  void whenReady(std::function<void(const ConnectOutcome&)> done);
  // `lost` is called once, if the ready connection later dies (server killed or gone),
  // with libpulse's description, e.g. "Connection terminated". Replaces an earlier one.
  void onLost(std::function<void(const std::string& description)> lost);

 private:
  enum class Phase { kIdle, kConnecting, kReady, kFailed };

  ServerConnection();
  void connect();
  static void stateTrampoline(pa_context* context, void* self);
  void stateChanged();
  void settle(int errorCode, std::string description);

  Phase phase_ = Phase::kIdle;
  pa_context* context_ = nullptr;  // kept for the process's life once made
  ConnectOutcome outcome_;         // valid in kReady and kFailed
  std::vector<std::function<void(const ConnectOutcome&)>> waiting_;
  std::function<void(const std::string&)> lost_;
  OneShotTimer timeLimit_;
};

}  // namespace pulse
