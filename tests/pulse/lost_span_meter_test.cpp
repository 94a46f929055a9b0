// The lost-span meter on scripted streams: a device whose clock runs fast or slow, chunks
// that arrive late by a jittering amount (never early), and stalls in which the server
// keeps what was played (a backlog that arrives at once afterwards) or throws part of it
// away. Only what was thrown away may come back as a fill, within a fragment, and soon
// after the stall; a stream with no event gets no fill however far its clock drifts.
#include "platform/pulse/mix/lost_span_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <cstdint>
#include <string>

namespace pulse {
namespace {

using Time = LostSpanMeter::Time;
constexpr double kRateHz = 48000.0;
constexpr std::size_t kChunkFrames = 960;  // 20 ms

Time seconds(double s) { return std::chrono::duration_cast<Time>(std::chrono::duration<double>(s)); }

struct Stream {
  const char* name;
  double ppm;              // the device's clock against the monotonic one
  double jitterMs;         // each chunk arrives up to this much late, besides the usual delay
  double runSeconds;       // how long it runs in all
  double stallAt;          // when the stall begins (device time); negative: no stall
  double stallSeconds;     // how long nothing arrives
  double lostSeconds;      // how much of the stalled span the server threw away
  double firstChunkLate;   // the first chunk arrives this much after the start
  double expectedLateStart;  // of that, seconds never delivered
};

// Chunk k's arrival time: when its last frame was played, plus the usual delay and a
// jitter from a fixed pseudo-random sequence, so a run is the same every time.
class Arrivals {
 public:
  explicit Arrivals(const Stream& stream) : stream_(stream) {}
  double playedBy(std::uint64_t chunk) const {
    return static_cast<double>((chunk + 1) * kChunkFrames) / (kRateHz * (1.0 + stream_.ppm * 1e-6));
  }
  double jitter() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 40) / static_cast<double>(1ULL << 24) * stream_.jitterMs / 1000.0;
  }

 private:
  const Stream& stream_;
  std::uint64_t state_ = 12345;
};

constexpr double kUsualDelay = 0.004;

const Stream kStreams[] = {
    {"SteadyFast300ppm", 300, 15, 1000, -1, 0, 0, 0, 0},
    {"SteadySlow300ppm", -300, 15, 1000, -1, 0, 0, 0, 0},
    {"SteadyFast1000ppm", 1000, 15, 600, -1, 0, 0, 0, 0},
    {"SteadySlow1000ppm", -1000, 15, 600, -1, 0, 0, 0, 0},
    {"SteadyWithPipeWireCycleJitter", 0, 21.3, 300, -1, 0, 0, 0, 0},
    // The server held up, nothing lost: the backlog arrives at once afterwards.
    {"Stall100msNothingLost", 0, 5, 10, 4, 0.1, 0, 0, 0},
    {"Stall300msNothingLost", 0, 5, 10, 4, 0.3, 0, 0, 0},
    {"Stall1sNothingLost", 0, 5, 10, 4, 1.0, 0, 0, 0},
    {"TapPaused3sNothingLost", 0, 5, 10, 4, 3.0, 0, 0, 0},
    // A loaded machine wakes us late now and then: two chunks together, nothing lost.
    {"LateWakeUp150msNothingLost", 0, 15, 10, 4, 0.15, 0, 0, 0},
    // PipeWire: a stopped pulse server loses nearly all of the stop, a stopped core half.
    {"Stall1sLost990ms", 0, 21.3, 10, 4, 1.0, 0.99, 0, 0},
    {"Stall1sLost500ms", 0, 21.3, 10, 4, 1.0, 0.5, 0, 0},
    {"Stall300msLost150ms", 0, 21.3, 10, 4, 0.3, 0.15, 0, 0},
    {"Stall1sLost500msAfterAnHourOfDrift", 300, 15, 3610, 3600, 1.0, 0.5, 0, 0},
    {"Stall1sNothingLostAfterAnHourOfDrift", -300, 15, 3610, 3600, 1.0, 0, 0, 0},
    // A start: the first chunk normally comes a fragment or two in; a PulseAudio null sink
    // without norewinds=1 delivers its first about 2 s late.
    {"UsualStart", 0, 5, 5, -1, 0, 0, 0.03, 0},
    {"FirstChunk2sLate", 0, 5, 5, -1, 0, 0, 2.0, 2.0},
};

void PrintTo(const Stream& stream, std::ostream* out) { *out << stream.name; }

class LostSpanMeterStreams : public testing::TestWithParam<Stream> {};

TEST_P(LostSpanMeterStreams, FillsWhatWasLostAndNothingElse) {
  const Stream& stream = GetParam();
  Arrivals arrivals(stream);
  LostSpanMeter meter(kRateHz);
  meter.restart(seconds(0));
  double filled = 0;
  double thrownAway = 0;  // whole chunks: the span actually lost, in audio
  double placedAt = -1;    // arrival of the first chunk the fill went before
  double decidedAt = -1;
  double heldSince = -1;
  double firstAfter = -1;  // arrival of the first audio delivered after the stall began
  for (std::uint64_t chunk = 0;; ++chunk) {
    const double played = arrivals.playedBy(chunk) + stream.firstChunkLate;
    if (played > stream.runSeconds) break;
    double arrives = played + kUsualDelay + arrivals.jitter();
    if (stream.stallAt >= 0 && played >= stream.stallAt && played < stream.stallAt + stream.stallSeconds) {
      // Played during the stall: thrown away, or held and delivered at its end.
      if (played < stream.stallAt + stream.lostSeconds) {
        thrownAway += static_cast<double>(kChunkFrames) / kRateHz;
        continue;
      }
      arrives = stream.stallAt + stream.stallSeconds + kUsualDelay;
    }
    if (stream.stallAt >= 0 && played >= stream.stallAt && firstAfter < 0) firstAfter = arrives;
    const LostSpanMeter::Verdict verdict = meter.chunk(seconds(arrives), kChunkFrames);
    EXPECT_FALSE(verdict.hold && verdict.decided);
    if (verdict.hold && heldSince < 0) heldSince = arrives;
    if (verdict.decided) {
      if (verdict.fillFrames > 0) {
        filled += static_cast<double>(verdict.fillFrames) / kRateHz;
        // The fill goes before what was held since the gap, or before this chunk.
        placedAt = heldSince >= 0 ? heldSince : arrives;
        decidedAt = arrives;
      }
      heldSince = -1;
    }
  }
  const double lost = thrownAway + stream.expectedLateStart;
  std::cout << "[ figures  ] " << stream.name << ": filled " << filled * 1000 << " ms (lost " << lost * 1000 << " ms)\n";
  if (lost == 0) {
    EXPECT_EQ(filled, 0.0) << "a fill where nothing was lost";
    return;
  }
  EXPECT_NEAR(filled, lost, 0.020) << "the fill does not match the span lost";
  // At its place: before the first audio after the stall (or the start), and decided
  // within the settling time.
  if (firstAfter >= 0) {
    EXPECT_NEAR(placedAt, firstAfter, 1e-6) << "the fill is not where the gap was";
  }
  EXPECT_LE(decidedAt - placedAt, std::chrono::duration<double>(LostSpanMeter::kSettle).count() + 0.05);
}

INSTANTIATE_TEST_SUITE_P(Streams, LostSpanMeterStreams, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<Stream>& param) { return std::string(param.param.name); });

// The dates the meter gives the audio, against when each frame was really captured: the
// device's own clock, monotonic time. Every chunk that goes on as it is, and every block let
// go after an event (the fill, then what was held), must be dated within kDatingTolerance
// of its first frame's capture plus the delivery's usual delay, and never after it arrived:
// the sample clock above places audio by these dates. Where the server lost audio the fill
// itself may be off by the loss's own tolerance, which the dates then follow.
TEST_P(LostSpanMeterStreams, DatesTheAudioByWhenItWasCaptured) {
  const Stream& stream = GetParam();
  Arrivals arrivals(stream);
  LostSpanMeter meter(kRateHz);
  meter.restart(seconds(0));
  const double secondsPerChunk = static_cast<double>(kChunkFrames) / (kRateHz * (1.0 + stream.ppm * 1e-6));
  const double tolerance = stream.lostSeconds > 0 ? 0.020 : 0.003;
  double heldFrom = -1;   // the capture time where the audio held since an event begins
  // The end of the last audio not thrown away. Before a late first chunk that is the start
  // itself: the fill stands from there, the first chunk's delay included.
  std::optional<double> keptUpTo;
  if (stream.expectedLateStart > 0) keptUpTo = -kUsualDelay;
  double worst = 0;
  for (std::uint64_t chunk = 0;; ++chunk) {
    const double played = arrivals.playedBy(chunk) + stream.firstChunkLate;
    if (played > stream.runSeconds) break;
    double arrives = played + kUsualDelay + arrivals.jitter();
    if (stream.stallAt >= 0 && played >= stream.stallAt && played < stream.stallAt + stream.stallSeconds) {
      if (played < stream.stallAt + stream.lostSeconds) continue;
      arrives = stream.stallAt + stream.stallSeconds + kUsualDelay;
    }
    const double firstFrame = played - secondsPerChunk;
    // A block after a gap starts where the audio before it ended: the fill stands for the rest.
    const double blockStart = keptUpTo.value_or(firstFrame);
    const LostSpanMeter::Verdict verdict = meter.chunk(seconds(arrives), kChunkFrames);
    if (verdict.hold) {
      EXPECT_FALSE(verdict.captureTime.has_value()) << "chunk " << chunk << " is held, yet dated";
      if (heldFrom < 0) heldFrom = blockStart;
    } else {
      ASSERT_TRUE(verdict.captureTime.has_value()) << "chunk " << chunk << " goes on undated";
      const double dated = std::chrono::duration<double>(*verdict.captureTime).count();
      const double truth = (heldFrom >= 0 ? heldFrom : blockStart) + kUsualDelay;
      worst = std::max(worst, std::abs(dated - truth));
      EXPECT_NEAR(dated, truth, tolerance) << "chunk " << chunk << " arriving at " << arrives << " s";
      EXPECT_LE(dated, arrives) << "dated after it arrived";
      heldFrom = -1;
    }
    keptUpTo = played;
  }
  std::cout << "[ figures  ] " << stream.name << ": dates within " << worst * 1000 << " ms of the capture\n";
}

// A new stream's first chunk can come late by its delivery's jitter (PipeWire's cycles: up
// to a fragment). The dates start from it and then move to the truth slowly, so the sample
// clock slips single samples instead of cutting a fragment out: at most kMostDatingFall a
// second of audio, and there within a millisecond once the difference is worked off.
TEST(LostSpanMeter, ALateFirstChunkIsMendedWithinItsFirstBeat) {
  // A new stream's first chunk came 18 ms late (a PipeWire cycle's place): the next chunk
  // that arrives on time, within the stream's first beat of cycles, shows the truth, and the
  // dates go there at once rather than at the slow fall that holds later.
  LostSpanMeter meter(kRateHz);
  meter.restart();
  const double chunkSeconds = static_cast<double>(kChunkFrames) / kRateHz;
  double lastError = 1;
  for (int chunk = 0; chunk < 1500; ++chunk) {  // 30 s
    const double firstFrame = chunk * chunkSeconds;
    const double arrives = firstFrame + chunkSeconds + kUsualDelay + (chunk == 0 ? 0.018 : 0.0);
    const LostSpanMeter::Verdict verdict = meter.chunk(seconds(arrives), kChunkFrames);
    ASSERT_TRUE(verdict.captureTime.has_value());
    const double error = std::chrono::duration<double>(*verdict.captureTime).count() - (firstFrame + kUsualDelay);
    if (chunk == 0) {
      EXPECT_NEAR(error, 0.018, 1e-4) << "the first chunk is dated by its own arrival";
    } else {
      EXPECT_NEAR(error, 0.0, 1e-4) << "chunk " << chunk;
    }
    lastError = error;
  }
  EXPECT_NEAR(lastError, 0.0, 1e-4);
}

// A fill that took more than was lost, or a first chunk far too late, puts the dates late
// by more than any jitter: the next chunk that arrives on time proves it, and the dates go
// to the truth at once. (Later, a lateness of a cycle or so is worked off slowly.)
TEST(LostSpanMeter, DatesFarTooLateAreMendedAtOnce) {
  LostSpanMeter meter(kRateHz);
  meter.restart();
  const double chunkSeconds = static_cast<double>(kChunkFrames) / kRateHz;
  for (int chunk = 0; chunk < 100; ++chunk) {
    const double firstFrame = chunk * chunkSeconds;
    const double arrives = firstFrame + chunkSeconds + kUsualDelay + (chunk == 0 ? 0.150 : 0.0);
    const LostSpanMeter::Verdict verdict = meter.chunk(seconds(arrives), kChunkFrames);
    ASSERT_TRUE(verdict.captureTime.has_value());
    const double error = std::chrono::duration<double>(*verdict.captureTime).count() - (firstFrame + kUsualDelay);
    EXPECT_NEAR(error, chunk == 0 ? 0.150 : 0.0, 1e-4) << "chunk " << chunk;
  }
}

// The floor of a stream's delivery delay can step with no pause in its arrivals: a
// PulseAudio sink renders as far ahead as the lowest latency any of its streams asks for,
// so when a call app's 5 ms stream joins a sink that rendered 20 ms blocks, its monitor's
// audio comes 18.75 ms later from then on (and as much sooner when that stream leaves).
// Later is filled once, by the step, at the step itself (the chunks since are held) where
// the stream's jitter is small enough to tell it from one late chunk. Where it is not
// (PipeWire's cycles), and for a step smaller than kLeastLoss, the dates rise at the slow
// budget, as for a device's drift. Sooner means the device renders further ahead, with
// nothing lost: the dates fall at the budget, cutting nothing.
struct FloorStep {
  const char* name;
  double jitterMs;
  double stepMs;         // > 0: later from the step on; < 0: sooner
  bool expectFill;       // the step comes back as a fill
  double mostToTake;     // seconds of audio after the step dated off by more than the tolerance
  double toleranceMs;    // of the dates, once they have taken the step
};

const FloorStep kFloorSteps[] = {
    {"PulseAudioRendersLessFarAhead", 1, 18.75, true, 0, 1.5},
    {"PulseAudioLoadedRendersLessFarAhead", 10, 18.75, true, 0, 3},
    {"PulseAudioRendersFurtherAhead", 1, -18.75, false, 0.01875 / LostSpanMeter::kMostDatingFall + 1, 1.5},
    {"PipeWireJitterLeavesAStepToTheBudget", 21.3, 18.75, false, 0.01875 / LostSpanMeter::kMostDatingRise + 1, 4},
    {"SmallStepLeftToTheBudget", 1, 10, false, 0.010 / LostSpanMeter::kMostDatingRise + 1, 1.5},
};

void PrintTo(const FloorStep& step, std::ostream* out) { *out << step.name; }

class LostSpanMeterFloorSteps : public testing::TestWithParam<FloorStep> {};

TEST_P(LostSpanMeterFloorSteps, TheDatesMoveOnceByTheStep) {
  const FloorStep& row = GetParam();
  constexpr std::uint64_t kStepChunk = 250;  // 5 s in
  constexpr std::uint64_t kChunks = 1000;   // 20 s
  const Stream stream{row.name, 0, row.jitterMs, 20, -1, 0, 0, 0, 0};
  Arrivals arrivals(stream);
  LostSpanMeter meter(kRateHz);
  meter.restart();
  const double chunkSeconds = static_cast<double>(kChunkFrames) / kRateHz;
  const double stepAt = static_cast<double>(kStepChunk) * chunkSeconds;
  const double step = row.stepMs / 1000;
  double filled = 0;
  std::optional<double> heldFrom;  // the first frame's capture of what is held
  double takenFrom = -1;           // the first audio dated within tolerance after the step
  double worstAfter = 0;           // from then on
  for (std::uint64_t chunk = 0; chunk < kChunks; ++chunk) {
    const double firstFrame = static_cast<double>(chunk) * chunkSeconds;
    const double arrives = firstFrame + chunkSeconds + kUsualDelay + arrivals.jitter() + (chunk >= kStepChunk ? step : 0);
    const LostSpanMeter::Verdict verdict = meter.chunk(seconds(arrives), kChunkFrames);
    if (verdict.hold) {
      if (!heldFrom) heldFrom = firstFrame;
      continue;
    }
    ASSERT_TRUE(verdict.captureTime.has_value());
    filled += static_cast<double>(verdict.fillFrames) / kRateHz;
    // What goes on now begins at the first held frame, after the fill.
    const double from = heldFrom.value_or(firstFrame);
    heldFrom.reset();
    const double dated = std::chrono::duration<double>(*verdict.captureTime).count() +
                         static_cast<double>(verdict.fillFrames) / kRateHz;
    const bool stepped = from >= stepAt - 1e-9;
    const double error = dated - (from + kUsualDelay + (stepped ? step : 0));
    if (!stepped) {
      ASSERT_NEAR(error, 0, row.toleranceMs / 1000) << "audio at " << from << " s, before the step";
      continue;
    }
    if (takenFrom < 0 && std::abs(error) <= row.toleranceMs / 1000) takenFrom = from - stepAt;
    else if (takenFrom >= 0) worstAfter = std::max(worstAfter, std::abs(error));
  }
  std::cout << "[ figures  ] " << row.name << ": filled " << filled * 1000 << " ms; audio dated right from "
            << takenFrom << " s after the step on, within " << worstAfter * 1000 << " ms\n";
  if (row.expectFill) {
    EXPECT_NEAR(filled * 1000, row.stepMs, row.toleranceMs) << "the step is filled once, by its size";
  } else {
    EXPECT_EQ(filled, 0.0) << "no fill for a step sooner, or one within the jitter";
  }
  ASSERT_GE(takenFrom, 0) << "the dates never came to the step";
  EXPECT_LE(takenFrom, row.mostToTake + 1e-9) << "taken too late";
  EXPECT_LE(worstAfter * 1000, row.toleranceMs) << "the dates left the step again";
}

INSTANTIATE_TEST_SUITE_P(Steps, LostSpanMeterFloorSteps, testing::ValuesIn(kFloorSteps),
                         [](const testing::TestParamInfo<FloorStep>& param) { return std::string(param.param.name); });

// A restart forgets the stream before it: a new stream's offset is not compared with the
// old one's, however different, and a later stall is measured against the new one only.
TEST(LostSpanMeter, ARestartForgetsTheStreamBefore) {
  LostSpanMeter meter(kRateHz);
  meter.restart(seconds(0));
  double now = 0;
  for (int chunk = 0; chunk < 100; ++chunk) EXPECT_EQ(meter.chunk(seconds(now += 0.02), kChunkFrames).fillFrames, 0u);
  meter.restart();
  now += 0.5;  // the new stream's first chunk, half a second on
  for (int chunk = 0; chunk < 100; ++chunk) {
    const LostSpanMeter::Verdict verdict = meter.chunk(seconds(now += 0.02), kChunkFrames);
    EXPECT_FALSE(verdict.hold || verdict.fillFrames > 0) << "chunk " << chunk;
  }
  // Then the server loses 200 ms of it: filled, measured against the new stream.
  now += 0.2;
  std::size_t filled = 0;
  for (int chunk = 0; chunk < 30; ++chunk) filled += meter.chunk(seconds(now += 0.02), kChunkFrames).fillFrames;
  EXPECT_NEAR(static_cast<double>(filled) / kRateHz, 0.2, 0.02);
}

}  // namespace
}  // namespace pulse
