#include "platform/pulse/server/context_connection.h"

#include <pulse/error.h>

#include <utility>

#include "platform/pulse/server/without_unwinding.h"

namespace pulse {

std::string errorText(int code) { return pa_strerror(code); }

int failureCode(pa_context* context) {
  const int code = pa_context_errno(context);
  return code != PA_OK ? code : PA_ERR_UNKNOWN;
}

ContextConnection::ContextConnection(Events events)
    : events_(std::move(events)), timeLimit_([this] {
        if (phase_ != Phase::kConnecting) return;
        withoutUnwinding([this] { fail(PA_ERR_TIMEOUT, kConnectTimeLimitText); },
                         [this] { fail(PA_ERR_INTERNAL, kOutOfMemoryText); });
        pa_context_disconnect(context_);  // calls stateChanged(), which ignores a settled attempt
      }) {}

ContextConnection::~ContextConnection() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
  pa_context_unref(context_);
}

void ContextConnection::connect() {
  phase_ = Phase::kConnecting;
  context_ = pa_context_new(SoundServerThread::instance().api(), kClientName);
  if (context_ == nullptr) return fail(PA_ERR_INTERNAL, errorText(PA_ERR_INTERNAL));
  pa_context_set_state_callback(context_, stateTrampoline, this);
  timeLimit_.arm(context_, kConnectTimeLimit);
  // Never start a server of our own: the host wants the user's sound, or a clear error.
  // A refused connection may fail inside this call (the state callback has then already
  // reported it) or only through its return value; fail() reports once either way.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && phase_ == Phase::kConnecting) {
    const int code = failureCode(context_);
    fail(code, errorText(code));
  }
}

void ContextConnection::stateTrampoline(pa_context*, void* self) {
  auto* connection = static_cast<ContextConnection*>(self);
  withoutUnwinding([connection] { connection->stateChanged(); },
                   [connection] { connection->fail(PA_ERR_INTERNAL, kOutOfMemoryText); });
}

void ContextConnection::stateChanged() {
  const pa_context_state_t state = pa_context_get_state(context_);
  if (state == PA_CONTEXT_READY && phase_ == Phase::kConnecting) {
    timeLimit_.cancel();
    phase_ = Phase::kReady;
    events_.ready(context_);
    return;
  }
  if (!PA_CONTEXT_IS_GOOD(state)) {
    const int code = failureCode(context_);
    fail(code, errorText(code));
  }
}

void ContextConnection::fail(int errorCode, const std::string& description) {
  if (phase_ == Phase::kFailed || phase_ == Phase::kIdle) return;
  const bool wasReady = phase_ == Phase::kReady;
  phase_ = Phase::kFailed;
  timeLimit_.cancel();
  events_.failed(errorCode, description, wasReady);
}

}  // namespace pulse
