// The mix by time on simulated devices and servers (timed_mix_rig.h): one row per desktop
// timeline, each with its bound on where every click lands. Every click a device played and
// a stream delivered whole must be heard once, whole, at its capture time plus one delay that
// is the same for every click of the run within the row's spread; nothing else may be heard;
// the output keeps up with the clock as the rules allow; its blocks are contiguous and dated
// exactly.
#include "timed_mix_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pulse/mix/lost_span_meter.h"
#include "platform/pulse/mix/timed_mix.h"

namespace timed_mix_rig {
namespace {

using pulse::TimedMix;

double ms(TimedMix::Time t) { return std::chrono::duration<double, std::milli>(t).count(); }

// With every stream delivering: behind the clock by a fragment (20 ms), its jitter or a
// PipeWire cycle (21.3 ms) and the least block a chunk's pull hands on (15 ms).
const double kSteadyLagMs = 20 + 21.4 + ms(TimedMix::kLeastBlock);
// A loaded machine delivers up to 12 ms later still.
const double kLoadedLagMs = kSteadyLagMs + 12;
// A stream that stops while others deliver is waited for this long beyond the steady lag.
const double kIdleLagMs = kSteadyLagMs + ms(TimedMix::kWaitForOne);
// Once every stream's dates have settled, one delay for every click within this.
constexpr double kSettledSpreadMs = 5;
// A stream's dates start from its first chunk's lateness: on PipeWire up to a cycle (the
// fragment waits for the end of the cycle it completed in), on PulseAudio up to the second
// piece of a fragment read in two (15 ms) and its jitter. The meter takes that out within
// the stream's first beat of cycles (LostSpanMeter::kYoung), and the mix reads no new
// stream before: over a whole run, the clicks land within the settled bound too.
constexpr double kStartSpreadMs = kSettledSpreadMs;
// ... and the output waits for a new stream that is the one heard for its device meanwhile.
const double kYoungLagMs = kSteadyLagMs + ms(pulse::LostSpanMeter::kYoung);
// Clicks from 8 s after the last stream (re)started count as settled.
constexpr double kSettles = 8;

struct Row {
  const char* name;
  Scenario scenario;
  double spreadMs;   // the most a click's delay may differ from another's, over the run
  double mostLagMs;  // the most the output may trail the clock after a pull
  double earlyMs = 0;  // audio a device hands over before it sounds, which no date can tell
};

Device device(const char* sink, double ppm = 0.0, double firstClick = 0.3, double every = 0.25) {
  Device d;
  d.sink = sink;
  d.ppm = ppm;
  d.firstClick = firstClick;
  d.clickEvery = every;
  return d;
}

Stream stream(std::uint64_t id, std::size_t dev, double addAt = 0.0, double endAt = kNever) {
  Stream s;
  s.id = id;
  s.device = dev;
  s.addAt = addAt;
  s.endAt = endAt;
  return s;
}

// Runs until three seconds after the dates settled from the last (re)start at `lastStart`.
Scenario scenario(Server server, double lastStart, std::vector<Device> devices, std::vector<Stream> streams) {
  Scenario s;
  s.server = server;
  s.settledFrom = lastStart + kSettles;
  s.runSeconds = s.settledFrom + 4;
  s.devices = std::move(devices);
  s.streams = std::move(streams);
  return s;
}

template <typename Change>
Scenario with(Scenario s, Change change) {
  change(s);
  return s;
}

constexpr Server kPA = Server::kPulseAudio;
constexpr Server kPW = Server::kPipeWire;

std::vector<Row> rows() {
  const Scenario one = scenario(kPA, 0, {device("a")}, {stream(1, 0)});
  // Two sinks clicking 120 ms apart.
  const Scenario two = scenario(kPA, 0, {device("a"), device("b", 0, 0.42)}, {stream(1, 0), stream(2, 1)});
  // The default switched at 9 s to sink a's new stream while the old one still records a,
  // then the old one ended: clicks every 30 ms across the hand-over show a gap or a repeat.
  const Scenario handOver =
      scenario(kPA, 9.0, {device("a", 0, 0.3, 0.03)}, {stream(1, 0, 0, 9.5), stream(2, 0, 9.0)});
  // Sink b plugged at 2 s: its stream's first chunk comes 45 ms after it was added.
  const Scenario plug = with(scenario(kPA, 2.0, {device("a"), device("b", 0, 2.17)}, {stream(1, 0), stream(2, 1, 2.0)}),
                             [](Scenario& s) { s.streams[1].firstChunkAfter = 0.045; });
  const auto pw = [](Scenario s) {
    s.server = kPW;
    return s;
  };
  const auto loaded = [](Scenario s) {
    s.loadedChance = 0.1;
    return s;
  };
  const auto later = [](Scenario s, double seconds) {
    s.settledFrom += seconds;
    s.runSeconds += seconds;
    return s;
  };
  // Sink a silent from 2 s for a second (or `seconds`); it comes back dated afresh.
  const auto silent = [&later](Scenario s, bool suspended, double seconds = 1.0) {
    s.silences.push_back({0, {2.0, 2.0 + seconds}, suspended});
    return later(s, 2.0 + seconds);
  };
  const auto frozen = [&later](Scenario s) {
    s.freezes.push_back({2.0, 3.0});
    return later(s, 3.0);
  };
  const auto paused = [&later](Scenario s, double seconds) {
    s.pauses.push_back({2.0, 2.0 + seconds});
    return later(s, 2.0 + seconds);
  };
  // Ten minutes of two devices 1000 ppm fast and slow: one click a second.
  const Scenario drift = with(scenario(kPA, 0, {device("a", 1000, 0.3, 1.0), device("b", -1000, 0.55, 1.0)},
                                       {stream(1, 0), stream(2, 1)}),
                              [](Scenario& s) { s.runSeconds = 600; });
  // PulseAudio's sink b rendered 18.75 ms ahead (20 ms blocks) until a 5 ms stream joined it
  // at 2 s: its audio comes that much later from then on. Before, its clicks landed early by
  // as much, which no recorder can tell; from the step on, at their place.
  const double renderAheadMs = 18.75;
  const Scenario renderAhead = with(two, [renderAheadMs](Scenario& s) {
    s.devices[1].renderAhead = renderAheadMs / 1000;
    s.devices[1].renderAheadUntil = 2.0;
  });
  const Scenario lateFirst = with(one, [](Scenario& s) { s.streams[0].firstChunkLate = 0.0213; });
  const Scenario lateStart = with(two, [](Scenario& s) { s.startAt = 1.0; });
  const double quietLagMs = ms(TimedMix::kQuietHeldBack) + 1;
  const double stallLagMs = 1000 + ms(pulse::LostSpanMeter::kSettle) + kSteadyLagMs;

  return {
      {"PulseAudioOneSink", one, kStartSpreadMs, kSteadyLagMs},
      {"PipeWireOneSink", pw(one), kStartSpreadMs, kSteadyLagMs},
      {"PipeWireOneSinkLoadedMachine", loaded(pw(one)), kStartSpreadMs, kLoadedLagMs},
      {"PulseAudioTwoSinks", two, kStartSpreadMs, kSteadyLagMs},
      {"PipeWireTwoSinks", pw(two), kStartSpreadMs, kSteadyLagMs},
      {"PipeWireTwoSinksLoadedMachine", loaded(pw(two)), kStartSpreadMs, kLoadedLagMs},
      {"OutputStartsAfterTheStreams", lateStart, kStartSpreadMs, kSteadyLagMs},
      {"PulseAudioDefaultSwitchedOnOneSink", handOver, kStartSpreadMs, kSteadyLagMs},
      {"PipeWireDefaultSwitchedOnOneSink", pw(handOver), kStartSpreadMs, kSteadyLagMs},
      {"PulseAudioSinkPlugged", plug, kStartSpreadMs, kSteadyLagMs},
      {"PipeWireSinkPlugged", pw(plug), kStartSpreadMs, kSteadyLagMs},
      // Its first chunk a cycle late besides: its dates start up to a cycle later still, and
      // come down to the truth within its first beat of cycles.
      {"PipeWireSinkPluggedFirstChunkACycleLate",
       later(with(pw(plug), [](Scenario& s) { s.streams[1].firstChunkLate = 0.0213; }), 7), kStartSpreadMs,
       kSteadyLagMs},
      {"PulseAudioFirstChunkACycleLate", later(lateFirst, 7), kStartSpreadMs, kSteadyLagMs},
      {"PulseAudioSinkSuspendedOtherPlays", silent(two, true), kStartSpreadMs, kSteadyLagMs},
      {"PipeWireSinkSuspendedOtherPlays", silent(pw(two), true), kStartSpreadMs, kSteadyLagMs},
      {"PulseAudioSinkIdlingOtherPlays", silent(two, false), kStartSpreadMs, kIdleLagMs},
      {"PipeWireSinkIdlingOtherPlays", silent(pw(two), false), kStartSpreadMs, kIdleLagMs},
      // Nothing to wait for: silence goes out kQuietHeldBack behind the clock.
      {"PulseAudioOnlySinkSuspended", silent(one, true), kStartSpreadMs, quietLagMs},
      // Nothing delivers and nothing says why: waited for as for a frozen server.
      {"PulseAudioOnlySinkIdling", silent(one, false), kStartSpreadMs, stallLagMs},
      // ... beyond kWaitForAll: silence goes on kQuietHeldBack behind the clock, and the sink's
      // audio is heard at its time when it comes back.
      {"PulseAudioOnlySinkIdling6s", silent(one, false, 6.0), kStartSpreadMs,
       ms(TimedMix::kWaitForAll) + ms(TimedMix::kQuietHeldBack) + ms(TimedMix::kLatePull)},
      {"PulseAudioServerFrozen1s", frozen(two), kStartSpreadMs, stallLagMs},
      {"PipeWireServerFrozen1s", frozen(pw(two)), kStartSpreadMs, stallLagMs},
      {"PulseAudioThreadPaused3s", paused(two, 3.0), kStartSpreadMs, stallLagMs + 2000},
      {"PipeWireThreadPaused1s", paused(pw(two), 1.0), kStartSpreadMs, stallLagMs},
      {"PulseAudioSinkRendersLessFarAhead", renderAhead, renderAheadMs + kStartSpreadMs, kSteadyLagMs, renderAheadMs},
      {"PulseAudioDrift1000ppmFastAndSlowFor10Minutes", drift, kStartSpreadMs, kSteadyLagMs},
      {"PipeWireDrift1000ppmFastAndSlowFor10Minutes", pw(drift), kStartSpreadMs, kSteadyLagMs},
  };
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class TimedMixTimeline : public testing::TestWithParam<Row> {};

// Each row on three seeded delivery patterns; the ten-minute rows on one under a sanitizer
// (8 s each under ThreadSanitizer with three).
TEST_P(TimedMixTimeline, EveryClickOnceAtItsTime) {
  const Row& row = GetParam();
  const unsigned seeds = TAP_SANITIZED != 0 && row.scenario.runSeconds > 60 ? 1 : 3;
  double worstSpread = 0;
  double worstSettledSpread = 0;
  double worstLag = 0;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Scenario s = row.scenario;
    s.seed = seed;
    const Figures f = run(s);
    const double spread = f.mostDelayMs - f.leastDelayMs;
    const double settledSpread = f.mostSettledDelayMs - f.leastSettledDelayMs;
    worstSpread = std::max(worstSpread, spread);
    worstSettledSpread = std::max(worstSettledSpread, settledSpread);
    worstLag = std::max(worstLag, f.mostLagMs);
    const std::size_t faults = f.clicksMissing + f.clicksTwice + f.clicksCut;
    std::printf("%-46s seed %u: %4zu clicks (%zu not once), delay %5.2f..%5.2f ms, settled %5.2f..%5.2f ms, "
                "lag most %6.1f end %4.1f ms\n",
                row.name, seed, f.clicksExpected, faults, f.leastDelayMs, f.mostDelayMs, f.leastSettledDelayMs,
                f.mostSettledDelayMs, f.mostLagMs, f.endLagMs);
    EXPECT_GT(f.clicksExpected, 10u);
    EXPECT_GT(f.clicksSettled, 3u);
    EXPECT_EQ(f.clicksUncertain, 0u);
    EXPECT_EQ(f.clicksUnexpected, 0u) << f.firstFault;
    EXPECT_EQ(f.clicksDoubled, 0u) << f.firstFault;
    EXPECT_EQ(faults, 0u) << f.firstFault;
    EXPECT_GE(f.clicksHeardOnce, f.clicksExpected) << f.firstFault;
    // One delay for every click: the delivery's least lateness, a few ms; a device 1000 ppm
    // fast is read up to kSteerFree + 1000 ppm of kSteerTime ahead of its dates.
    EXPECT_GE(f.leastDelayMs, -(ms(TimedMix::kSteerFree) + 1e-3 * TimedMix::kSteerTime * 1000 + 0.25 + row.earlyMs));
    EXPECT_LE(f.mostDelayMs, 5.0 + row.spreadMs);
    EXPECT_LE(spread, row.spreadMs);
    EXPECT_LE(settledSpread, kSettledSpreadMs);
    EXPECT_LE(f.mostLagMs, std::max(row.mostLagMs, kYoungLagMs));
    EXPECT_LE(f.endLagMs, kSteadyLagMs);
    EXPECT_EQ(f.blockFaults, 0u) << f.firstFault;
    EXPECT_EQ(f.framesDropped, 0u);
    EXPECT_EQ(f.allocations, 0u) << "operator new inside chunk() or pull()";
  }
  std::printf("%-46s worst: spread %.2f ms, settled %.2f ms, lag %.1f ms\n", row.name, worstSpread,
              worstSettledSpread, worstLag);
}

INSTANTIATE_TEST_SUITE_P(Rows, TimedMixTimeline, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace timed_mix_rig
