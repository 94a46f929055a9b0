#include "platform/pulse/other_sinks.h"

#include <utility>

#include "platform/pulse/sound_server_thread.h"

namespace pulse {

OtherSinks::OtherSinks(std::uint32_t rateHz, std::uint8_t channels, Events events)
    : rateHz_(rateHz), channels_(channels), events_(std::move(events)) {}

void OtherSinks::recordOnly(pa_context* context, const std::vector<SinkEntry>& sinks,
                            std::chrono::milliseconds fragment) {
  std::set<std::string> wanted;
  std::set<std::uint32_t> present;
  for (const SinkEntry& sink : sinks) {
    wanted.insert(sink.name);
    present.insert(sink.index);
    if (taps_.find(sink.name) == taps_.end() && refused_.count(sink.index) == 0) open(context, sink, fragment);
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

void OtherSinks::open(pa_context* context, const SinkEntry& sink, std::chrono::milliseconds fragment) {
  const std::uint64_t source = nextSource_++;
  MonitorRecorder::Events events;
  events.ready = [] {};
  events.failed = [this, name = sink.name, index = sink.index, source](const std::string&) {
    refused_.insert(index);
    failed(name, source);
  };
  events.chunk = [this, source](const void* data, std::size_t bytes) { events_.chunk(source, data, bytes); };
  events.suspendedChanged = [] {};
  Tap tap{std::make_shared<MonitorRecorder>(context, sink, rateHz_, channels_, std::move(events),
                                            MonitorRecorder::Wakefulness::kLetsDeviceSleep, fragment),
          source};
  taps_.emplace(sink.name, tap);
  events_.joined(source);
  tap.recorder->open();
}

void OtherSinks::failed(const std::string& sinkName, std::uint64_t source) {
  const auto tap = taps_.find(sinkName);
  if (tap != taps_.end() && tap->second.source == source) letGo(tap);
}

void OtherSinks::letGo(std::map<std::string, Tap>::iterator tap) {
  const std::uint64_t source = tap->second.source;
  tap->second.recorder->detach();
  // Often called from inside the recorder's own callback: it goes once that has returned.
  SoundServerThread::instance().post([retired = std::move(tap->second.recorder)] {});
  taps_.erase(tap);
  events_.left(source);
}

}  // namespace pulse
