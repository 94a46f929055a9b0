#include "platform/pulse/devices/other_sinks.h"

#include <algorithm>
#include <utility>

#include "platform/pulse/server/without_unwinding.h"

namespace pulse {

OtherSinks::OtherSinks(std::uint32_t rateHz, std::uint8_t channels, Events events)
    : rateHz_(rateHz), channels_(channels), events_(std::move(events)) {}

void OtherSinks::recordOnly(const std::vector<MixedSink>& sinks) {
  for (auto tap = taps_.begin(); tap != taps_.end();) {
    const auto next = std::next(tap);
    const std::uint64_t source = tap->first;
    if (std::none_of(sinks.begin(), sinks.end(), [source](const MixedSink& sink) { return sink.source == source; })) {
      letGo(tap);
    }
    tap = next;
  }
  for (const MixedSink& sink : sinks) {
    if (taps_.find(sink.source) == taps_.end()) open(sink);
  }
}

void OtherSinks::open(const MixedSink& sink) {
  ContextConnection::Events events;
  // Out of memory for its stream, the sink's connection counts as failed: tried again later.
  events.ready = [this, sink](pa_context* context) {
    withoutUnwinding([this, context, &sink] { connected(context, sink); },
                     [this, source = sink.source] { events_.failed(source); });
  };
  events.failed = [this, source = sink.source](int, const std::string&, bool) { events_.failed(source); };
  const auto connection = std::make_shared<ContextConnection>(std::move(events));
  taps_.emplace(sink.source, Tap{connection, nullptr});
  events_.joined(sink.source, sink.sink.name);
  connection->connect();
}

void OtherSinks::connected(pa_context* context, const MixedSink& sink) {
  const auto tap = taps_.find(sink.source);
  if (tap == taps_.end()) return;
  MonitorRecorder::Events events;
  events.ready = [] {};
  events.failed = [this, source = sink.source](const std::string&) { events_.failed(source); };
  events.chunk = [this, source = sink.source](const void* data, std::size_t bytes) {
    events_.chunk(source, data, bytes);
  };
  events.suspendedChanged = [this, source = sink.source] {
    const auto found = taps_.find(source);
    if (found != taps_.end() && found->second.recorder) events_.suspended(source, found->second.recorder->isSuspended());
  };
  tap->second.recorder = std::make_shared<MonitorRecorder>(context, sink.sink, rateHz_, channels_, std::move(events),
                                                           MonitorRecorder::Wakefulness::kLetsDeviceSleep,
                                                           sink.fragment);
  tap->second.recorder->open();
}

void OtherSinks::letGo(std::map<std::uint64_t, Tap>::iterator tap) {
  const std::uint64_t source = tap->first;
  // Often called from inside a callback of the recorder or its connection.
  retireLater(std::move(tap->second.recorder), std::move(tap->second.connection));
  taps_.erase(tap);
  events_.left(source);
}

}  // namespace pulse
