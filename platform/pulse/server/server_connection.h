// The process's one main connection to the sound server.
//
// Sound-server thread only (see sound_server_thread.h): made, used and observed there.
// One attempt per process: the first caller starts it, later callers get the same outcome,
// so the access check, the content query and the stream never disagree about the server.
#pragma once

#include <pulse/context.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/pulse/server/context_connection.h"

namespace pulse {

struct ConnectOutcome {
  pa_context* context = nullptr;  // ready, or null on failure
  int errorCode = 0;              // libpulse's error number on failure (PA_ERR_*)
  std::string description;        // libpulse's text for it, or our own for the time limit
};

class ServerConnection {
 public:
  static ServerConnection& instance();

  // Calls `done` once, on this thread, when the connection is ready or has failed; at once
  // (before returning) when the outcome is already known.
  void whenReady(std::function<void(const ConnectOutcome&)> done);
  // `lost` is called once, if the ready connection later dies (server killed or gone),
  // with libpulse's description, e.g. "Connection terminated". Replaces an earlier one.
  void onLost(std::function<void(const std::string& description)> lost);
  // True while the ready connection is alive.
  bool isUp() const { return phase_ == Phase::kReady; }

 private:
  enum class Phase { kIdle, kConnecting, kReady, kFailed };

  ServerConnection();
  void settle(ConnectOutcome outcome);
  void failed(int errorCode, const std::string& description, bool wasReady);

  Phase phase_ = Phase::kIdle;
  ContextConnection connection_;  // kept for the process's life
  ConnectOutcome outcome_;        // valid in kReady and kFailed
  std::vector<std::function<void(const ConnectOutcome&)>> waiting_;
  std::function<void(const std::string&)> lost_;
};

}  // namespace pulse
