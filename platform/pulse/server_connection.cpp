#include "platform/pulse/server_connection.h"

#include <pulse/error.h>

#include <cassert>
#include <utility>

namespace pulse {

std::string errorText(int code) { return pa_strerror(code); }

int failureCode(pa_context* context) {
  const int code = pa_context_errno(context);
  return code != PA_OK ? code : PA_ERR_UNKNOWN;
}

ServerConnection& ServerConnection::instance() {
  static ServerConnection* const connection = new ServerConnection();  // lives with the process
  return *connection;
}

ServerConnection::ServerConnection() : timeLimit_([this] {
  if (phase_ != Phase::kConnecting) return;
  settle(PA_ERR_TIMEOUT, kConnectTimeLimitText);
  pa_context_disconnect(context_);  // calls stateChanged(), which ignores a settled attempt
}) {}

void ServerConnection::whenReady(std::function<void(const ConnectOutcome&)> done) {
  assert(SoundServerThread::instance().isCurrent() && "the connection lives on the sound-server thread");
  if (phase_ == Phase::kReady || phase_ == Phase::kFailed) {
    done(outcome_);
    return;
  }
  waiting_.push_back(std::move(done));
  if (phase_ == Phase::kIdle) connect();
}

void ServerConnection::onLost(std::function<void(const std::string&)> lost) { lost_ = std::move(lost); }

void ServerConnection::connect() {
  phase_ = Phase::kConnecting;
  context_ = pa_context_new(SoundServerThread::instance().api(), kClientName);
  if (context_ == nullptr) {
    settle(PA_ERR_INTERNAL, errorText(PA_ERR_INTERNAL));
    return;
  }
  pa_context_set_state_callback(context_, stateTrampoline, this);
  timeLimit_.arm(context_, kConnectTimeLimit);
  // Never start a server of our own: the host wants the user's sound, or a clear error.
  // A refused connection may fail inside this call (the state callback has then already
  // settled it) or only through its return value; settle() runs once either way.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && phase_ == Phase::kConnecting) {
    const int code = failureCode(context_);
    settle(code, errorText(code));
  }
}

void ServerConnection::stateTrampoline(pa_context*, void* self) {
  static_cast<ServerConnection*>(self)->stateChanged();
}

void ServerConnection::stateChanged() {
  const pa_context_state_t state = pa_context_get_state(context_);
  if (phase_ == Phase::kConnecting) {
    if (state == PA_CONTEXT_READY) settle(0, {});
    if (!PA_CONTEXT_IS_GOOD(state)) {
      const int code = failureCode(context_);
      settle(code, errorText(code));
    }
    return;
  }
  if (phase_ == Phase::kReady && !PA_CONTEXT_IS_GOOD(state)) {
    phase_ = Phase::kFailed;
    const int code = failureCode(context_);
    outcome_ = ConnectOutcome{nullptr, code, errorText(code)};
    if (lost_) std::exchange(lost_, nullptr)(outcome_.description);
  }
}

void ServerConnection::settle(int errorCode, std::string description) {
  timeLimit_.cancel();
  const bool ready = errorCode == 0;
  phase_ = ready ? Phase::kReady : Phase::kFailed;
  outcome_ = ConnectOutcome{ready ? context_ : nullptr, errorCode, std::move(description)};
  for (auto& done : std::exchange(waiting_, {})) done(outcome_);
}

}  // namespace pulse
