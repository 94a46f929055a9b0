#include "platform/pulse/device_follower.h"

#include <pulse/error.h>
#include <pulse/operation.h>

#include <chrono>
#include <utility>

#include "platform/pulse/server_probe.h"
#include "platform/pulse/sink_chains.h"
#include "platform/pulse/sound_server_thread.h"

namespace pulse {

namespace {

// Sinks that vanish as soon as we open them would otherwise keep us retrying forever.
constexpr int kMaxFailedOpensInARow = 3;
// A stream on the new device that is ready but silent must not hold the move up for good.
constexpr std::chrono::milliseconds kFirstAudioTimeLimit{5000};
constexpr const char* kFirstAudioTimeLimitText = "capture stream delivered nothing within 5 s";
// A headset switching profile removes its sink and adds the new one milliseconds to a
// second later; a device that re-enumerates takes longer. Five seconds covers both and
// still lets the host learn soon enough that the audio is gone.
constexpr std::chrono::milliseconds kSuccessorTimeLimit{5000};
// A server that is merely busy answers within this; one that does not is frozen or
// deadlocked, and the host is better told than left hearing silence forever.
constexpr std::chrono::milliseconds kProbeTimeLimit{5000};
constexpr const char* kNotAnsweringText = "sound server stopped answering";

std::chrono::milliseconds asMilliseconds(StallWatchdog::Time time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time);
}

}  // namespace

DeviceFollower::DeviceFollower(std::uint32_t sinkIndex, std::uint32_t rateHz, std::uint8_t channels, Events events)
    : startSinkIndex_(sinkIndex),
      rateHz_(rateHz),
      channels_(channels),
      events_(std::move(events)),
      pendingTimeLimit_([this] { recorderFailed(pending_.id, kFirstAudioTimeLimitText); }),
      successorTimeLimit_([this] { successorTimeUp(); }),
      watchdog_(monotonicNow()),
      watchdogTicker_([this] { watchdogTick(); }) {}

void DeviceFollower::start() {
  ServerConnection::instance().whenReady([this](const ConnectOutcome& outcome) { connected(outcome); });
}

void DeviceFollower::connected(const ConnectOutcome& outcome) {
  if (outcome.context == nullptr) return finishStart(outcome.description);
  context_ = outcome.context;
  ServerConnection::instance().onLost([this](const std::string& description) { stop(description); });
  // Default-sink changes arrive as server events, sinks coming and going as sink events,
  // chains between devices (loopbacks, effects) forming and parting as stream events.
  pa_context_set_subscribe_callback(context_, serverEventTrampoline, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                                        PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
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
  const std::uint64_t id = nextId_++;
  MonitorRecorder::Events events;
  events.ready = [this, id] { recorderReady(id); };
  events.failed = [this, id](const std::string& description) { recorderFailed(id, description); };
  events.chunk = [this, id](const void* data, std::size_t bytes) { recorderChunk(id, data, bytes); };
  events.suspendedChanged = [this, id] { recorderSuspendedChanged(id); };
  Tap tap{std::make_shared<MonitorRecorder>(context_, sink, rateHz_, channels_, std::move(events)), id};
  if (live_.recorder != nullptr) {
    // Moving: PipeWire's session manager may leave a new stream unlinked when the old one
    // leaves at the same moment, so the old one stays until the new one's audio flows.
    retire(pending_);
    pending_ = tap;
    pendingTimeLimit_.arm(context_, kFirstAudioTimeLimit);
  } else {
    tap.successor = phase_ == Phase::kRunning;
    live_ = tap;
  }
  tap.recorder->open();
}

void DeviceFollower::recorderReady(std::uint64_t id) {
  if (id != live_.id) return;  // a pending recorder counts once its audio flows
  failedOpensInARow_ = 0;
  successorTimeLimit_.cancel();
  if (phase_ == Phase::kStarting) {
    finishStart(std::nullopt);
    // Device events that came while the stream was opening were not acted on: the
    // default may have moved since the content was read.
    again_ = true;
    watchdogTicker_.arm(context_, asMilliseconds(StallWatchdog::kTickInterval));
  }
  updateWatching();
  // A successor is announced with its first chunk (recorderChunk).
  if (phase_ == Phase::kRunning && !live_.successor) events_.pacerMoved();
  settle();
}

void DeviceFollower::recorderChunk(std::uint64_t id, const void* data, std::size_t bytes) {
  if (id == pending_.id) promotePending();
  if (id != live_.id) return;
  if (!std::exchange(live_.flowing, true) && live_.successor) events_.pacerMoved();
  watchdog_.audioArrived(monotonicNow());
  events_.chunk(data, bytes);
}

void DeviceFollower::promotePending() {
  pendingTimeLimit_.cancel();
  retire(live_);
  live_ = std::exchange(pending_, Tap{});
  live_.flowing = true;  // its first chunk is what promotes it
  failedOpensInARow_ = 0;
  if (std::exchange(pendingAnswersStall_, false)) watchdog_.reopenSucceeded(monotonicNow());
  updateWatching();
  events_.pacerMoved();
  settle();
}

void DeviceFollower::recorderSuspendedChanged(std::uint64_t id) {
  if (id == live_.id) updateWatching();
}

void DeviceFollower::recorderFailed(std::uint64_t id, const std::string& description) {
  lastLoss_ = description;
  if (phase_ == Phase::kStarting) return finishStart(description);
  // A dead connection ends the capture; only a lost device is ours to mend.
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return stop(description);
  if (id == pending_.id) return pendingFailed(description);
  if (id == live_.id) liveFailed(description);
}

void DeviceFollower::pendingFailed(const std::string& description) {
  pendingTimeLimit_.cancel();
  retire(pending_);
  busy_ = false;
  // The fresh stream on a device that went quiet is quiet too: nothing left to try.
  if (std::exchange(pendingAnswersStall_, false) && watchdog_.reopenFailed(monotonicNow())) return stop(description);
  if (++failedOpensInARow_ < kMaxFailedOpensInARow) return reconcile();
  // The new device keeps refusing us: stay where we are, or give up if that is gone too.
  if (live_.recorder == nullptr) return stop(description);
  failedOpensInARow_ = 0;
  settle();
}

void DeviceFollower::liveFailed(const std::string& description) {
  const bool wasOpening = !live_.recorder->becameReady();
  retire(live_);
  updateWatching();
  if (pending_.recorder != nullptr) return;  // its first chunk makes it the live one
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
  if (!snapshot) {
    // A quiet stream, and now a server that stopped answering too.
    if (std::exchange(reopenWanted_, false) && watchdog_.reopenFailed(monotonicNow())) return stop(kNotAnsweringText);
    // Otherwise the connection is going; its own callback reports that.
    return settle();
  }
  followDefault(*snapshot);
  if (phase_ == Phase::kRunning) events_.devicesSeen(context_, *snapshot);
}

void DeviceFollower::followDefault(const SinkSnapshot& snapshot) {
  // The pacer is where the default's audio ends up: a virtual default (a remap or an
  // equaliser) passes its audio on to a real device, which is heard there.
  const std::uint32_t us = pa_context_get_index(context_);
  const SinkEntry* target = snapshot.defaultSink();
  if (target != nullptr) target = &finalDestination(snapshot, *target, us);
  const bool reopen = std::exchange(reopenWanted_, false);
  if (live_.recorder != nullptr) {
    const SinkEntry& tapped = live_.recorder->sink();
    const bool moving = target != nullptr && target->name != tapped.name;
    // Still recording: move only to a real default that is somewhere else, or open a quiet
    // stream afresh where it is. Either new stream answers for the quiet one.
    if (!moving && !reopen) return settle();
    // A move that replaces a fresh stream still opening inherits its answer to the watchdog.
    if (reopen) pendingAnswersStall_ = true;
    return openOn(moving ? *target : tapped);
  }
  // The quiet stream has gone meanwhile; whatever comes next starts the watch afresh.
  if (reopen) watchdog_.reopenFailed(monotonicNow());
  // The tapped sink is gone. Without a named default (PipeWire may name none for a moment)
  // any sink that is left will do; when none is left, wait a while for one to appear.
  if (target == nullptr && !snapshot.sinks.empty()) target = &finalDestination(snapshot, snapshot.sinks.front(), us);
  if (target == nullptr) {
    if (!successorTimeLimit_.armed()) successorTimeLimit_.arm(context_, kSuccessorTimeLimit);
    return settle();
  }
  openOn(*target);
}

void DeviceFollower::successorTimeUp() {
  // A successor still opening has its own time limit; only with none is the capture lost.
  if (live_.recorder == nullptr) stop(lastLoss_);
}

void DeviceFollower::updateWatching() {
  const bool live = live_.recorder != nullptr && live_.recorder->becameReady() && !live_.recorder->isSuspended();
  watchdog_.setWatching(live, monotonicNow());
}

void DeviceFollower::watchdogTick() {
  watchdogTicker_.arm(context_, asMilliseconds(StallWatchdog::kTickInterval));
  if (watchdog_.tick(monotonicNow()) != StallWatchdog::Action::kProbeServer) return;
  probeServer(context_, kProbeTimeLimit, [this](bool answered) { probeAnswered(answered); });
}

void DeviceFollower::probeAnswered(bool answered) {
  if (phase_ != Phase::kRunning) return;
  if (!answered) return stop(kNotAnsweringText);
  if (watchdog_.serverAnswered(monotonicNow()) != StallWatchdog::Action::kReopenStream) return;
  // The server is alive but our stream is not: open a fresh one beside it (the follower's
  // usual make-before-break), and let that stream's outcome decide.
  reopenWanted_ = true;
  reconcile();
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
  pendingTimeLimit_.cancel();
  successorTimeLimit_.cancel();
  watchdogTicker_.cancel();
  retire(pending_);
  retire(live_);
  events_.stopped(description);
}

void DeviceFollower::retire(Tap& tap) {
  if (tap.recorder == nullptr) return;
  tap.recorder->detach();
  // Often called from inside one of the recorder's own callbacks: it is destroyed later, on
  // this thread, once that callback has returned. It reports nothing more meanwhile.
  SoundServerThread::instance().post([retired = std::move(tap.recorder)] {});
  tap = Tap{};
}

void DeviceFollower::serverEventTrampoline(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                           void* self) {
  static_cast<DeviceFollower*>(self)->serverEvent(type);
}

void DeviceFollower::serverEvent(pa_subscription_event_type_t type) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return reconcile();
  // Record streams change often (ours among them: latency, state); only one that comes or
  // goes can make or break a chain. A playing stream's change may be a move to another sink.
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) reconcile();
}

std::string DeviceFollower::pacerSinkName() const {
  return pacerFlowing() || (live_.recorder != nullptr && !live_.successor) ? live_.recorder->sink().name
                                                                           : std::string();
}

bool DeviceFollower::pacerFlowing() const { return live_.recorder != nullptr && live_.flowing; }

}  // namespace pulse
