// Which sinks pass their audio on into another sink, as the server shows it.
//
// Desktops chain devices: a remap or equaliser sink whose audio the server forwards into a
// real one, a loopback from one sink's monitor into another sink, a combined sink that feeds
// several, an effects program that records one sink's monitor and plays into another. The
// forwarded audio is on both monitors, so recording both would hear it twice, the second
// copy late: an echo. A sink is taken to forward into sink B when
//   1. it names B as its master device (PulseAudio's remap and virtual sinks), or
//   2. a module made both the sink (or a stream recording its monitor) and a stream playing
//      into B (remap, combine and loopback modules, on both servers), or
//   3. PipeWire puts the sink (or a stream recording its monitor) and a stream playing into
//      B in one link group (its loopbacks and filter chains, however they were made), or
//   4. one client other than us records the sink's monitor and plays into B (an effects
//      program in one process).
// What the server cannot show is not seen: two separate processes that pipe one sink into
// another look unrelated, PipeWire's raw port links show nothing, and a combined sink's
// audio reaches each of the sinks it feeds. A client that records a monitor for its own use
// while it plays into another sink looks like a chain (docs/linux-backend.md has the limits).
//
// Pure functions of a snapshot: no libpulse calls, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pulse/devices/sink_snapshot.h"

namespace pulse {

// The sink that `sink` forwards its audio into, or null when its audio ends there.
// `ownClient` is our own client index (our record streams prove nothing).
const SinkEntry* forwardTarget(const SinkSnapshot& snapshot, const SinkEntry& sink, std::uint32_t ownClient);

// Where `sink`'s audio ends up, following forwards; `sink` itself when it forwards nowhere
// or the forwards go round in a circle.
const SinkEntry& finalDestination(const SinkSnapshot& snapshot, const SinkEntry& sink, std::uint32_t ownClient);

// The sinks to record so that every sink's audio is heard once: those that forward nowhere.
std::vector<SinkEntry> sinksToRecord(const SinkSnapshot& snapshot, std::uint32_t ownClient);

}  // namespace pulse
