#include "platform/pulse/devices/device_follower.h"

#include <pulse/error.h>
#include <pulse/operation.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/pulse/server/server_connection.h"
#include "platform/pulse/server/server_probe.h"
#include "platform/pulse/server/sink_query.h"

namespace pulse {

namespace {

// A server that is merely busy answers within this; one that does not is frozen or
// deadlocked, and the host is better told than left hearing silence forever.
constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

// Where the server times each stream on its own (PulseAudio), a mixed-in stream comes every
// 20 ms, as the pacer does. PipeWire runs every stream on its graph's cycle and cuts a
// cycle into pacer fragments; there a mixed-in stream keeps the pacer's fragment, so that
// every stream of a cycle arrives together and the output waits for none.
constexpr std::chrono::milliseconds kMixedFragment{20};

// The core keeps its times in microseconds, as its timers are armed.
FollowerCore::Time coreTime(MonotonicClock::duration time) {
  return std::chrono::duration_cast<FollowerCore::Time>(time);
}

FollowerCore::Settings settingsFor(std::uint32_t sinkIndex) {
  FollowerCore::Settings settings;
  settings.startSinkIndex = sinkIndex;
  settings.noSuchSinkText = errorText(PA_ERR_NOENTITY);
  settings.pacerFragment = MonitorRecorder::kPacerFragment;
  settings.mixedFragment = kMixedFragment;
  return settings;
}

}  // namespace

DeviceFollower::DeviceFollower(std::uint32_t sinkIndex, std::uint32_t rateHz, std::uint8_t channels, Events events)
    : rateHz_(rateHz),
      channels_(channels),
      events_(std::move(events)),
      core_(settingsFor(sinkIndex), *this, monotonicNow()),
      others_(rateHz, channels,
              OtherSinks::Events{
                  [this](std::uint64_t source, const std::string& sink) { events_.opened(mixedStream(source), sink); },
                  [this](std::uint64_t source) { events_.closed(mixedStream(source)); },
                  [this](std::uint64_t source, const void* data, std::size_t bytes) {
                    const MonotonicClock::duration arrival = MonotonicClock::now().time_since_epoch();
                    events_.chunk(mixedStream(source), data, bytes, arrival);
                    core_.mixedChunk(coreTime(arrival), source);  // allocates nothing, but once
                  },
                  [this](std::uint64_t source, bool suspended) { events_.suspended(mixedStream(source), suspended); },
                  [this](std::uint64_t source) {
                    guarded([this, source] { core_.mixedFailed(monotonicNow(), source); });
                  }}),
      wakeUp_([this] { guarded([this] { core_.timeReached(monotonicNow()); }); }),
      pullTimer_([this] { events_.pullDue(); }) {}

void DeviceFollower::start() {
  guarded([this] {
    ServerConnection::instance().whenReady([this](const ConnectOutcome& outcome) {
      guarded([this, &outcome] {
        if (outcome.context == nullptr) return core_.connectFailed(monotonicNow(), outcome.description);
        connected(outcome.context);
      });
    });
  });
}

void DeviceFollower::endOutOfMemory() noexcept {
  // The core ends the capture the usual way if it can; if even that needs memory, the end
  // is reported here, once.
  withoutUnwinding([this] { core_.connectionLost(monotonicNow(), kOutOfMemoryText); }, [] {});
  if (ended_) return;
  ended_ = true;
  wakeUp_.cancel();
  pullTimer_.cancel();
  if (startReported_) events_.stopped(kOutOfMemoryText);
  else events_.started(std::optional<std::string>(kOutOfMemoryText));
}

void DeviceFollower::connected(pa_context* context) {
  context_ = context;
  ServerConnection::instance().onLost([this](const std::string& description) {
    guarded([this, &description] { core_.connectionLost(monotonicNow(), description); });
  });
  // Default-sink changes arrive as server events, sinks coming and going as sink events,
  // chains between devices (loopbacks, effects) forming and parting as stream events.
  pa_context_set_subscribe_callback(context_, serverEventTrampoline, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                                        PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
  if (pa_operation* subscribing = pa_context_subscribe(context_, mask, nullptr, nullptr)) pa_operation_unref(subscribing);
  core_.connected(monotonicNow(), pa_context_get_index(context_));
}

void DeviceFollower::armPull(std::chrono::microseconds when) {
  if (context_ == nullptr) return;
  pullTimer_.armAt(context_, when);
}

void DeviceFollower::openPacer(std::uint64_t tap, const SinkEntry& sink) {
  MonitorRecorder::Events events;
  events.ready = [this, tap] { guarded([this, tap] { core_.pacerReady(monotonicNow(), tap); }); };
  events.failed = [this, tap](const std::string& description) {
    guarded([this, tap, &description] { pacerFailed(tap, description); });
  };
  // A chunk's way in: the audio first, then what it tells the core (its first chunk may
  // move the pacer, which takes memory).
  events.chunk = [this, tap](const void* data, std::size_t bytes) {
    const MonotonicClock::duration arrival = MonotonicClock::now().time_since_epoch();
    events_.chunk(pacerStream(tap), data, bytes, arrival);
    guarded([this, tap, arrival] { core_.pacerChunk(coreTime(arrival), tap); });
  };
  events.suspendedChanged = [this, tap] {
    guarded([this, tap] {
      const auto stream =
          std::find_if(pacers_.begin(), pacers_.end(), [tap](const PacerStream& s) { return s.tap == tap; });
      if (stream == pacers_.end()) return;
      const bool suspended = stream->recorder->isSuspended();
      events_.suspended(pacerStream(tap), suspended);
      core_.pacerSuspended(monotonicNow(), tap, suspended);
    });
  };
  events_.opened(pacerStream(tap), sink.name);
  auto recorder = std::make_shared<MonitorRecorder>(context_, sink, rateHz_, channels_, std::move(events));
  pacers_.push_back(PacerStream{tap, recorder});
  recorder->open();
}

void DeviceFollower::pacerFailed(std::uint64_t tap, const std::string& description) {
  core_.pacerFailed(monotonicNow(), tap, description, pa_context_get_state(context_) == PA_CONTEXT_READY);
}

void DeviceFollower::retirePacer(std::uint64_t tap) {
  const auto stream = std::find_if(pacers_.begin(), pacers_.end(), [tap](const PacerStream& s) { return s.tap == tap; });
  if (stream == pacers_.end()) return;
  // Often called from inside one of the recorder's own callbacks.
  retireLater(std::move(stream->recorder));
  pacers_.erase(stream);
  events_.closed(pacerStream(tap));
}

void DeviceFollower::takeSnapshot() {
  takeSinkSnapshot(context_, [this](const std::optional<SinkSnapshot>& snapshot, const std::string& error) {
    guarded([this, &snapshot, &error] {
      if (snapshot) core_.snapshotTaken(monotonicNow(), *snapshot);
      else core_.snapshotFailed(monotonicNow(), error);
    });
  });
}

void DeviceFollower::probeServer() {
  pulse::probeServer(context_, kProbeTimeLimit, [this](bool answered) {
    guarded([this, answered] { core_.probeAnswered(monotonicNow(), answered); });
  });
}

void DeviceFollower::recordOthers(const std::vector<MixedSink>& sinks) { others_.recordOnly(sinks); }

void DeviceFollower::started(const std::optional<std::string>& error) {
  if (ended_) return;
  startReported_ = true;
  ended_ = error.has_value();
  events_.started(error);
}

void DeviceFollower::stopped(const std::string& description) {
  wakeUp_.cancel();
  pullTimer_.cancel();
  if (std::exchange(ended_, true)) return;
  events_.stopped(description);
}

void DeviceFollower::wakeAt(Time when) {
  if (context_ == nullptr) return;
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(std::max(Time::zero(), when - monotonicNow()));
  wakeUp_.arm(context_, delay);
}

void DeviceFollower::serverEventTrampoline(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                           void* self) {
  auto* follower = static_cast<DeviceFollower*>(self);
  follower->guarded([follower, type] { follower->serverEvent(type); });
}

void DeviceFollower::serverEvent(pa_subscription_event_type_t type) {
  // Record streams change often (ours among them: latency, state); only one that comes or
  // goes can make or break a chain. A playing stream's change may be a move to another sink.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT && kind == PA_SUBSCRIPTION_EVENT_CHANGE) return;
  core_.devicesChanged(monotonicNow());
}

}  // namespace pulse
