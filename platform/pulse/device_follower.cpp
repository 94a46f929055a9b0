#include "platform/pulse/device_follower.h"

#include <pulse/error.h>
#include <pulse/operation.h>

#include <utility>

#include "platform/pulse/sound_server_thread.h"

namespace pulse {

namespace {

// Sinks that vanish as soon as we open them would otherwise keep us retrying forever.
constexpr int kMaxFailedOpensInARow = 3;

}  // namespace

DeviceFollower::DeviceFollower(std::uint32_t sinkIndex, std::uint32_t rateHz, std::uint8_t channels, Events events)
    : startSinkIndex_(sinkIndex), rateHz_(rateHz), channels_(channels), events_(std::move(events)) {}

void DeviceFollower::start() {
  ServerConnection::instance().whenReady([this](const ConnectOutcome& outcome) { connected(outcome); });
}

void DeviceFollower::connected(const ConnectOutcome& outcome) {
  if (outcome.context == nullptr) return finishStart(outcome.description);
  context_ = outcome.context;
  ServerConnection::instance().onLost([this](const std::string& description) { stop(description); });
  // Default-sink changes arrive as server events, sinks coming and going as sink events.
  pa_context_set_subscribe_callback(context_, serverEventTrampoline, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* subscribing = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(subscribing);
  busy_ = true;
  takeSinkSnapshot(context_, [this](const std::optional<SinkSnapshot>& snapshot, const std::string& error) {
    firstSnapshot(snapshot, error);
  });
}

void DeviceFollower::firstSnapshot(const std::optional<SinkSnapshot>& snapshot, const std::string& error) {
  if (!snapshot) return finishStart(error);
  const SinkEntry* const sink = snapshot->byIndex(startSinkIndex_);
  if (sink == nullptr) return finishStart(errorText(PA_ERR_NOENTITY));  // gone since the content query
  openOn(*sink);
}

void DeviceFollower::openOn(const SinkEntry& sink) {
  retireRecorder();
  MonitorRecorder::Events events;
  events.ready = [this] { recorderReady(); };
  events.failed = [this](const std::string& description) { recorderFailed(description); };
  events.chunk = events_.chunk;
  recorder_ = std::make_shared<MonitorRecorder>(context_, sink, rateHz_, channels_, std::move(events));
  recorder_->open();
}

void DeviceFollower::recorderReady() {
  failedOpensInARow_ = 0;
  if (phase_ == Phase::kStarting) finishStart(std::nullopt);
  settle();
}

void DeviceFollower::recorderFailed(const std::string& description) {
  lastLoss_ = description;
  const bool wasOpening = !recorder_->becameReady();
  retireRecorder();
  if (phase_ == Phase::kStarting) return finishStart(description);
  // A dead connection ends the capture; only a lost device is ours to mend.
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return stop(description);
  if (wasOpening) {
    // The open we were waiting for failed (its sink went meanwhile): look again.
    if (++failedOpensInARow_ >= kMaxFailedOpensInARow) return stop(description);
    busy_ = false;
  }
  reconcile();
}

void DeviceFollower::reconcile() {
  if (phase_ != Phase::kRunning) return;
  if (busy_) {
    again_ = true;
    return;
  }
  busy_ = true;
  again_ = false;
  takeSinkSnapshot(context_, [this](const std::optional<SinkSnapshot>& snapshot, const std::string&) {
    snapshotTaken(snapshot);
  });
}

void DeviceFollower::snapshotTaken(const std::optional<SinkSnapshot>& snapshot) {
  if (phase_ != Phase::kRunning) return;
  // No answer means the connection is going; its own callback reports that.
  if (!snapshot) return settle();
  const SinkEntry* target = snapshot->defaultSink();
  if (recorder_ != nullptr) {
    // Still recording: move only to a real default that is somewhere else.
    if (target == nullptr || target->name == recorder_->sink().name) return settle();
    return openOn(*target);
  }
  // The tapped sink is gone. Without a named default (PipeWire may name none for a moment)
  // any sink that is left will do; only when none is left is the capture lost.
  if (target == nullptr && !snapshot->sinks.empty()) target = &snapshot->sinks.front();
  if (target == nullptr) return stop(lastLoss_);
  openOn(*target);
}

void DeviceFollower::settle() {
  busy_ = false;
  if (again_) reconcile();
}

void DeviceFollower::finishStart(std::optional<std::string> error) {
  if (phase_ != Phase::kStarting) return;
  phase_ = error ? Phase::kStopped : Phase::kRunning;
  events_.started(std::move(error));
}

void DeviceFollower::stop(const std::string& description) {
  if (phase_ == Phase::kStarting) return finishStart(description);
  if (phase_ == Phase::kStopped) return;
  phase_ = Phase::kStopped;
  retireRecorder();
  events_.stopped(description);
}

void DeviceFollower::retireRecorder() {
  if (recorder_ == nullptr) return;
  recorder_->detach();
  // Usually called from inside one of the recorder's own callbacks: it is destroyed later,
  // on this thread, once that callback has returned. Until then it reports nothing more.
  SoundServerThread::instance().post([retired = std::move(recorder_)] {});
  recorder_ = nullptr;
}

void DeviceFollower::serverEventTrampoline(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                           void* self) {
  static_cast<DeviceFollower*>(self)->serverEvent(type);
}

void DeviceFollower::serverEvent(pa_subscription_event_type_t type) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK) reconcile();
}

}  // namespace pulse
