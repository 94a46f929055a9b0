// Drives a TimedMix the way the backend will, on simulated sound devices and a simulated
// sound server, and measures where each device's clicks land in the output.
//
// Each device runs on its own clock (ppm off the monotonic one) and plays silence except for
// clicks: 5 ms rectangles at known capture times, on channel 0 a level that names the click
// and on channel 1 always kClickMark, so a click heard twice at once (doubled), one cut short
// or filled into, or one that is missing are each told apart. Each stream records one
// device from when it is added and delivers its 20 ms fragments the way the server does:
//   PulseAudio  each fragment 0.5-3.5 ms after its last frame, now and then read in two
//               pieces within one turn of the loop (the backend joins them);
//   PipeWire    at the end of the device's 1024-frame cycle (21.3 ms) in which it completed.
// A loaded machine (`loadedChance`) now and then delivers up to 12 ms later still.
//
// The rig pulls as the backend does: after every chunk (flush=false), and on a timer at
// nextPullDue (flush=true). Times are seconds of the run. Any one thread; a run is the same
// every time (seeded). TIMED_MIX_RIG_CLICKS set in the environment lists every click.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace timed_mix_rig {

inline constexpr double kNever = std::numeric_limits<double>::infinity();

enum class Server { kPulseAudio, kPipeWire };

struct Device {
  std::string sink;
  double ppm = 0.0;
  // Clicks from `firstClick` every `clickEvery` up to `lastClick` (kNever: up to a second
  // before the run ends), none while the device is silent (below).
  double firstClick = 0.3;
  double clickEvery = 0.25;
  double lastClick = kNever;
  // Until `renderAheadUntil` the server renders the device's audio `renderAhead` before it
  // sounds (PulseAudio renders as far ahead as the lowest latency its streams ask for), and
  // just in time from then on (a low-latency stream joined it): its streams' chunks come
  // that much later from then, with no pause and nothing lost.
  double renderAhead = 0.0;
  double renderAheadUntil = 0.0;
};

struct Stream {
  std::uint64_t id = 1;
  std::size_t device = 0;
  double addAt = 0.0;
  double endAt = kNever;  // no chunk after it; endStream() then
  // Its first fragment completes this long after it was added.
  double firstChunkAfter = 0.025;
  // Its first chunk is held this much longer, and those that completed meanwhile come with it.
  double firstChunkLate = 0.0;
};

struct Span {
  double from = 0.0;
  double to = 0.0;
};

// A device that delivers nothing for a while, then its current audio again: suspended (the
// rig tells the mix so with setSuspended) or idling (the mix is not told). It plays no clicks
// meanwhile.
struct Silence {
  std::size_t device = 0;
  Span span;
  bool suspended = false;
};

struct Scenario {
  Server server = Server::kPulseAudio;
  double runSeconds = 5.0;
  double startAt = 0.0;  // start(): the output's time zero
  double loadedChance = 0.0;
  unsigned seed = 1;
  std::vector<Device> devices;
  std::vector<Stream> streams;
  std::vector<Silence> silences;
  // The server frozen: no stream delivers. PulseAudio then hands over everything at once;
  // PipeWire loses what its devices played meanwhile and goes on with their current audio.
  std::vector<Span> freezes;
  // This thread paused: no chunk is read and no pull runs; then every backlog arrives at once.
  std::vector<Span> pauses;
  // Clicks captured from then on count towards the settled delays as well (Figures).
  double settledFrom = kNever;
};

struct Figures {
  std::size_t clicksExpected = 0;   // wholly delivered by some stream, after the start
  std::size_t clicksUncertain = 0;  // delivered only in part (a loss or an end cut through it)
  std::size_t clicksHeardOnce = 0;  // expected, heard once, whole
  std::size_t clicksMissing = 0;    // expected, not heard
  std::size_t clicksTwice = 0;      // heard more than once
  std::size_t clicksCut = 0;        // heard once but not 5 ms long
  std::size_t clicksDoubled = 0;    // overlapping another click or itself (a level not a click's)
  std::size_t clicksUnexpected = 0; // heard though never wholly delivered
  // A click's output time (start + index / rate) less its capture time, over clicks heard.
  double leastDelayMs = 0.0;
  double mostDelayMs = 0.0;
  // The same over the clicks captured from Scenario::settledFrom on.
  std::size_t clicksSettled = 0;
  double leastSettledDelayMs = 0.0;
  double mostSettledDelayMs = 0.0;
  // The clock's time less the output's end (start + framesOut / rate) after a pull: the most
  // over the run, and at its end.
  double mostLagMs = 0.0;
  double endLagMs = 0.0;
  std::size_t blockFaults = 0;  // a block not contiguous, too long, or its time not exact
  std::size_t pulls = 0;
  // operator new calls inside chunk() and pull() (the rig's own click listener allocates
  // only to describe a fault).
  std::uint64_t allocations = 0;
  std::uint64_t framesDropped = 0;
  std::string firstFault;  // the first click or block fault, described
};

Figures run(const Scenario& scenario);

}  // namespace timed_mix_rig
