#include "platform/pulse/side_connection.h"

#include <pulse/error.h>

#include <utility>

#include "platform/pulse/server_connection.h"

namespace pulse {

SideConnection::SideConnection(Events events)
    : events_(std::move(events)), timeLimit_([this] { fail(kConnectTimeLimitText); }) {}

SideConnection::~SideConnection() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
  pa_context_unref(context_);
}

void SideConnection::connect() {
  phase_ = Phase::kConnecting;
  context_ = pa_context_new(SoundServerThread::instance().api(), kClientName);
  if (context_ == nullptr) return fail(errorText(PA_ERR_INTERNAL));
  pa_context_set_state_callback(context_, stateTrampoline, this);
  timeLimit_.arm(context_, kConnectTimeLimit);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && phase_ == Phase::kConnecting) {
    fail(errorText(failureCode(context_)));
  }
}

void SideConnection::stateTrampoline(pa_context*, void* self) { static_cast<SideConnection*>(self)->stateChanged(); }

void SideConnection::stateChanged() {
  const pa_context_state_t state = pa_context_get_state(context_);
  if (state == PA_CONTEXT_READY && phase_ == Phase::kConnecting) {
    timeLimit_.cancel();
    phase_ = Phase::kReady;
    events_.ready(context_);
    return;
  }
  if (!PA_CONTEXT_IS_GOOD(state)) fail(errorText(failureCode(context_)));
}

void SideConnection::fail(const std::string& description) {
  if (phase_ == Phase::kFailed) return;
  phase_ = Phase::kFailed;
  timeLimit_.cancel();
  events_.failed(description);
}

}  // namespace pulse
