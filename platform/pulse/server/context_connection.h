// One connection to the sound server (a libpulse context), made and watched the one way
// the backend connects: never starting a server of our own, under kConnectTimeLimit.
//
// The process's main connection (server_connection.h) is one of these; so is each mixed-in
// stream's own. PipeWire's pulse server holds back a record stream's audio for a whole
// graph cycle while anything else is still waiting to be sent to the same client, and it
// sends what waits only on its next turn. Two record streams of one client that come due
// in one turn therefore take turns at best, and when their devices run in step the second
// can be held back cycle after cycle: the mixed-in stream ran dry, or the pacer stopped
// altogether while the other flowed. Each connection has its own queue, so a stream alone
// on its connection is never held back by another.
//
// Sound-server thread only: made, connected, destroyed and called back there. Events come
// from inside libpulse callbacks; a handler must not destroy the connection in place.
#pragma once

#include <pulse/context.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/pulse/server/sound_server_thread.h"

namespace pulse {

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

class ContextConnection {
 public:
  struct Events {
    // Once: the connection is ready for streams and queries.
    std::function<void(pa_context* context)> ready;
    // Once, and never after destruction: could not connect (`wasReady` false), or the
    // ready connection died later. `errorCode` is libpulse's (PA_ERR_*), never 0;
    // `description` its text, or ours for the time limit.
    std::function<void(int errorCode, const std::string& description, bool wasReady)> failed;
  };

  explicit ContextConnection(Events events);
  ~ContextConnection();  // disconnects; no event after this
  ContextConnection(const ContextConnection&) = delete;
  ContextConnection& operator=(const ContextConnection&) = delete;

  // Starts connecting. Events report the outcome, possibly before this returns.
  void connect();

 private:
  enum class Phase { kIdle, kConnecting, kReady, kFailed };

  static void stateTrampoline(pa_context* context, void* self);
  void stateChanged();
  void fail(int errorCode, const std::string& description);

  Events events_;
  Phase phase_ = Phase::kIdle;
  pa_context* context_ = nullptr;
  OneShotTimer timeLimit_;
};

}  // namespace pulse
