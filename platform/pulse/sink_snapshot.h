// What the sound server plays to: its output devices (sinks) and which one is the default.
//
// Sound-server thread only.
#pragma once

#include <pulse/context.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pulse {

struct SinkEntry {
  std::uint32_t index = 0;    // the server's number for the sink, stable while it exists
  std::string name;           // e.g. "tapsink"
  std::string monitorSource;  // the source that carries what the sink plays, e.g. "tapsink.monitor"
};

struct SinkSnapshot {
  // Empty when the server names no usable default: none at all, an empty name, or a
  // placeholder such as "@DEFAULT_SINK@" (PipeWire's answer when it has no sink).
  std::optional<std::string> defaultSinkName;
  std::vector<SinkEntry> sinks;  // in the server's order

  // The default sink first, then the others in the server's order.
  std::vector<SinkEntry> defaultFirst() const;
  // Null when absent. Pointers stay valid while the snapshot lives unchanged.
  const SinkEntry* byIndex(std::uint32_t index) const;
  const SinkEntry* byName(const std::string& name) const;
  const SinkEntry* defaultSink() const;
};

// Reads the server info, then the sink list, and calls `done` once, on this thread: with a
// snapshot, or with an empty one and libpulse's error description. A server that stops
// answering gets the same time limit as a connection.
void takeSinkSnapshot(pa_context* context,
                      std::function<void(std::optional<SinkSnapshot>, const std::string& error)> done);

}  // namespace pulse
