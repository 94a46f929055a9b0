// What the sound server plays to: its output devices (sinks) and which one is the default,
// as one look at the server showed them (sink_query.h takes the look).
//
// Plain values, no libpulse: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pulse {

// The server's "none" for an index (a stream without a module, a sink without an owner).
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

struct SinkEntry {
  std::uint32_t index = 0;    // the server's number for the sink, stable while it exists
  std::string name;           // e.g. "tapsink"
  std::string monitorSource;  // the source that carries what the sink plays, e.g. "tapsink.monitor"
  std::uint32_t monitorSourceIndex = kNoIndex;
  std::uint32_t ownerModule = kNoIndex;  // the module that made it (a remap or combine sink), if any
  std::string masterDevice;              // the sink a virtual sink says it feeds; empty if none
  std::string linkGroup;                 // PipeWire: the group that ties a filter's two ends
};

// A stream that some module or client keeps open: one playing into a sink, or one recording
// a source. What ties the two ends of a device chain together.
struct StreamEntry {
  std::uint32_t ownerModule = kNoIndex;  // PulseAudio gives clients' streams its protocol module
  std::uint32_t client = kNoIndex;       // none for a stream a module made
  std::uint32_t device = kNoIndex;       // the sink it plays into, or the source it records
  std::string linkGroup;                 // PipeWire: the group that ties a filter's two ends
};

struct SinkSnapshot {
  // Empty when the server names no usable default: none at all, an empty name, or a
  // placeholder such as "@DEFAULT_SINK@" (PipeWire's answer when it has no sink).
  std::optional<std::string> defaultSinkName;
  std::vector<SinkEntry> sinks;            // in the server's order
  std::vector<StreamEntry> playbackStreams;  // sink inputs
  std::vector<StreamEntry> recordStreams;    // source outputs
  std::string serverName;                    // "pulseaudio", "PulseAudio (on PipeWire 0.3.65)", ...

  // The default sink first, then the others in the server's order.
  std::vector<SinkEntry> defaultFirst() const;
  // Null when absent. Pointers stay valid while the snapshot lives unchanged.
  const SinkEntry* byIndex(std::uint32_t index) const;
  const SinkEntry* byName(const std::string& name) const;
  const SinkEntry* defaultSink() const;
  // PipeWire's pulse server rather than PulseAudio itself.
  bool onPipeWire() const { return serverName.find("PipeWire") != std::string::npos; }
};

}  // namespace pulse
