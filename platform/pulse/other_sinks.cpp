#include "platform/pulse/other_sinks.h"

#include <utility>

#include "platform/pulse/sound_server_thread.h"

namespace pulse {

OtherSinks::OtherSinks(std::uint32_t rateHz, std::uint8_t channels, Events events)
    : rateHz_(rateHz), channels_(channels), events_(std::move(events)) {}

void OtherSinks::recordOnly(const std::vector<SinkEntry>& sinks, std::chrono::milliseconds fragment) {
  std::set<std::string> wanted;
  std::set<std::uint32_t> present;
  for (const SinkEntry& sink : sinks) {
    wanted.insert(sink.name);
    present.insert(sink.index);
    if (taps_.find(sink.name) == taps_.end() && refused_.count(sink.index) == 0) open(sink, fragment);
  }
  std::erase_if(refused_, [&present](std::uint32_t index) { return present.count(index) == 0; });
  for (auto tap = taps_.begin(); tap != taps_.end();) {
    auto next = std::next(tap);
    if (wanted.count(tap->first) == 0) letGo(tap);
    tap = next;
  }
}

void OtherSinks::clear() {
  while (!taps_.empty()) letGo(taps_.begin());
}

std::uint64_t OtherSinks::sourceOf(const std::string& sinkName) const {
  const auto tap = taps_.find(sinkName);
  return tap != taps_.end() ? tap->second.source : 0;
}

void OtherSinks::open(const SinkEntry& sink, std::chrono::milliseconds fragment) {
  const std::uint64_t source = nextSource_++;
  SideConnection::Events events;
  events.ready = [this, sink, fragment, source](pa_context* context) { connected(context, sink, fragment, source); };
  events.failed = failureHandler(sink, source);
  const auto connection = std::make_shared<SideConnection>(std::move(events));
  taps_.emplace(sink.name, Tap{connection, nullptr, source});
  events_.joined(source);
  connection->connect();
}

void OtherSinks::connected(pa_context* context, const SinkEntry& sink, std::chrono::milliseconds fragment,
                           std::uint64_t source) {
  const auto tap = taps_.find(sink.name);
  if (tap == taps_.end() || tap->second.source != source) return;
  MonitorRecorder::Events events;
  events.ready = [] {};
  events.failed = failureHandler(sink, source);
  events.chunk = [this, source](const void* data, std::size_t bytes) { events_.chunk(source, data, bytes); };
  events.suspendedChanged = [] {};
  tap->second.recorder = std::make_shared<MonitorRecorder>(context, sink, rateHz_, channels_, std::move(events),
                                                           MonitorRecorder::Wakefulness::kLetsDeviceSleep, fragment,
                                                           MonitorRecorder::Delivery::kAsItArrives);
  tap->second.recorder->open();
}

std::function<void(const std::string&)> OtherSinks::failureHandler(const SinkEntry& sink, std::uint64_t source) {
  // Whether the connection or the stream on it failed, the sink is not tried again.
  return [this, name = sink.name, index = sink.index, source](const std::string&) {
    refused_.insert(index);
    failed(name, source);
  };
}

void OtherSinks::failed(const std::string& sinkName, std::uint64_t source) {
  const auto tap = taps_.find(sinkName);
  if (tap != taps_.end() && tap->second.source == source) letGo(tap);
}

void OtherSinks::letGo(std::map<std::string, Tap>::iterator tap) {
  const std::uint64_t source = tap->second.source;
  if (tap->second.recorder != nullptr) tap->second.recorder->detach();
  // Often called from inside a callback of the recorder or its connection: both go once that
  // has returned, the stream before the connection it runs on.
  SoundServerThread::instance().post(
      [recorder = std::move(tap->second.recorder), connection = std::move(tap->second.connection)]() mutable {
        recorder.reset();
        connection.reset();
      });
  taps_.erase(tap);
  events_.left(source);
}

}  // namespace pulse
