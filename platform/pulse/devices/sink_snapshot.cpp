#include "platform/pulse/devices/sink_snapshot.h"

namespace pulse {

std::vector<SinkEntry> SinkSnapshot::defaultFirst() const {
  std::vector<SinkEntry> ordered;
  const SinkEntry* const preferred = defaultSink();
  if (preferred != nullptr) ordered.push_back(*preferred);
  for (const SinkEntry& sink : sinks) {
    if (&sink != preferred) ordered.push_back(sink);
  }
  return ordered;
}

const SinkEntry* SinkSnapshot::byIndex(std::uint32_t index) const {
  for (const SinkEntry& sink : sinks) {
    if (sink.index == index) return &sink;
  }
  return nullptr;
}

const SinkEntry* SinkSnapshot::byName(const std::string& name) const {
  for (const SinkEntry& sink : sinks) {
    if (sink.name == name) return &sink;
  }
  return nullptr;
}

const SinkEntry* SinkSnapshot::defaultSink() const {
  return defaultSinkName ? byName(*defaultSinkName) : nullptr;
}

}  // namespace pulse
