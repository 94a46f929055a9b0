// Where the sample clock puts audio: timelines of buffers with capture times in, silence,
// cuts and slips out, checked against where each buffer belongs by its own time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/sample_clock.h"

namespace {

using Time = SampleClock::Time;
const Time kOrigin = Time(std::chrono::seconds(1000));
constexpr double kNowSeconds = 3600.0;  // when the table's buffers are handled: after all of them

Time at(double seconds) {
  return kOrigin + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
}

struct Step {
  std::optional<double> capturedAt;  // seconds after the origin; empty: the buffer has no time
  std::uint32_t frames;
  double rateHz;
  std::uint64_t silenceFrames;  // expected
  std::uint32_t framesToCut;    // expected
};

struct TimelineCase {
  const char* name;
  std::vector<Step> steps;
  double endSamples;  // expected end of the timeline after the last step
};

void PrintTo(const TimelineCase& c, std::ostream* out) { *out << c.name; }

class SampleClockTimeline : public testing::TestWithParam<TimelineCase> {};

TEST_P(SampleClockTimeline, PlacesEachBufferByItsTime) {
  const TimelineCase& c = GetParam();
  SampleClock clock;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    const std::optional<Time> time = step.capturedAt ? std::optional<Time>(at(*step.capturedAt)) : std::nullopt;
    const SampleClock::Placement placement = clock.place(kOrigin, at(kNowSeconds), time, step.frames, step.rateHz);
    EXPECT_EQ(placement.silenceFrames, step.silenceFrames) << "step " << i;
    EXPECT_EQ(placement.framesToCut, step.framesToCut) << "step " << i;
    EXPECT_EQ(clock.slipWanted(), 0) << "step " << i;
  }
  EXPECT_NEAR(clock.timelineEnd(), c.endSamples, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SampleClockTimeline,
    testing::Values(
        // The first audio 1 s after the start (a device that opened late, or replaced before
        // it delivered): the whole second is silence, at the buffer's own rate.
        TimelineCase{"FirstAudioLate", {{1.0, 960, 48000, 48000, 0}, {1.02, 960, 48000, 0, 0}}, 16640},
        TimelineCase{"FirstAudioLateAt44k", {{0.5, 441, 44100, 22050, 0}}, 8160},
        // Audio captured before the start is not on the timeline.
        TimelineCase{"FirstAudioBeforeTheStart", {{-0.01, 960, 48000, 0, 480}}, 160},
        TimelineCase{"FirstAudioWhollyBeforeTheStart", {{-0.05, 960, 48000, 0, 960}, {0.0, 960, 48000, 0, 0}}, 320},
        // Contiguous buffers, then nothing for 480 ms (a stall, a device gone): filled once.
        TimelineCase{"GapFilledOnce",
                     {{0.0, 960, 48000, 0, 0}, {0.02, 960, 48000, 0, 0}, {0.52, 960, 48000, 23040, 0},
                      {0.54, 960, 48000, 0, 0}},
                     8960},
        // A gap at one rate, the audio after it at another: counted in the new buffer's frames.
        TimelineCase{"GapAcrossAFormatChange", {{0.0, 960, 48000, 0, 0}, {0.12, 441, 44100, 4410, 0}}, 1920 + 160},
        // Audio that arrives again for a span already written (a backlog replayed) is cut,
        // and a buffer wholly inside it goes.
        TimelineCase{"OverlapCut",
                     {{0.0, 4800, 48000, 0, 0}, {0.05, 4800, 48000, 0, 2400}, {0.12, 480, 48000, 0, 480}},
                     2400},
        // Steps within one fragment are jitter or drift: no event.
        TimelineCase{"SmallStepsAreNoEvent",
                     {{0.0, 960, 48000, 0, 0}, {0.035, 960, 48000, 0, 0}, {0.045, 960, 48000, 0, 0}},
                     960},
        // A buffer without a time follows the one before it; a timed one after it is placed.
        // A rate no device has: its time is not used, whatever it says.
        TimelineCase{"RateOutOfRangeIsUntimed", {{0.0, 960, 48000, 0, 0}, {5.0, 960, 1e300, 0, 0}}, 320},
        // A time after the buffer is handled cannot be a capture time: taken as none.
        TimelineCase{"TimeInTheFutureIsNone", {{0.0, 960, 48000, 0, 0}, {kNowSeconds + 1e6, 960, 48000, 0, 0}}, 640},
        // Nor can a time more than a second before the start: a first buffer 2 s early is
        // on another clock, so its times are taken as none from then on (the next one, at
        // the start by that clock's count, is no more true), where one 0.99 s early is
        // audio from before the start.
        TimelineCase{"FirstTimeFarBeforeTheStartIsAnotherClock",
                     {{-2.0, 960, 48000, 0, 0}, {0.0, 960, 48000, 0, 0}, {5.0, 960, 48000, 0, 0}},
                     960},
        TimelineCase{"LaterTimeFarBeforeTheStartIsNone", {{0.0, 960, 48000, 0, 0}, {-2.0, 960, 48000, 0, 0}}, 640},
        TimelineCase{"TimeJustWithinASecondBeforeTheStartIsCut", {{-0.99, 960, 48000, 0, 960}}, 0},
        TimelineCase{"UntimedFollowsThenTimedPlaced",
                     {{std::nullopt, 960, 48000, 0, 0}, {std::nullopt, 960, 48000, 0, 0}, {1.0, 960, 48000, 46080, 0}},
                     16320}),
    [](const testing::TestParamInfo<TimelineCase>& param) { return std::string(param.param.name); });

// Capture times and the origin on clocks that disagree about sleep: the backend's times
// on a clock that stops while the machine sleeps, the origin and `now` on one that counted
// every sleep since boot (or, for `nowJumpSeconds`, the handling moment jumping by a sleep
// in the middle of the run). Whatever the offset, every frame is kept once, nothing is
// filled: audio is never lost to a clock that counted a sleep.
struct ClockMismatch {
  const char* what;
  double originAheadSeconds;  // how far the origin's clock is ahead of the capture times'
  double nowJumpSeconds;      // a jump of the handling moment halfway through
};

TEST(SampleClockMismatchedClocks, EveryFrameIsKeptWhateverTheSleepsBetweenThem) {
  const ClockMismatch kCases[] = {
      {"the same clock", 0.0, 0.0},
      {"the origin's clock counted a 2 s sleep", 2.0, 0.0},
      {"the origin's clock counted an hour's sleep", 3600.0, 0.0},
      {"the origin's clock counted a day's sleep", 86400.0, 0.0},
      {"the capture clock ahead of the origin's by an hour", -3600.0, 0.0},
      {"the handling moment jumps an hour ahead (a sleep the capture clock did not count)", 0.0, 3600.0},
      {"both: an hour's sleep before the start, another during the run", 3600.0, 3600.0},
  };
  constexpr std::uint32_t kFrames = 480;
  constexpr int kBuffers = 2000;  // 20 s of 10 ms buffers
  for (const ClockMismatch& c : kCases) {
    SampleClock clock;
    const auto ahead = std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(c.originAheadSeconds));
    const Time origin = kOrigin + ahead;
    std::uint64_t kept = 0;
    std::uint64_t filled = 0;
    for (int i = 0; i < kBuffers; ++i) {
      const double capturedSeconds = i * 0.01;
      const double nowSeconds = capturedSeconds + 0.03 + c.originAheadSeconds + (i >= kBuffers / 2 ? c.nowJumpSeconds : 0.0);
      const SampleClock::Placement placement = clock.place(origin, at(nowSeconds), at(capturedSeconds), kFrames, 48000.0);
      kept += kFrames - placement.framesToCut;
      filled += placement.silenceFrames;
      if (const int slip = clock.slipWanted()) clock.slipped(slip);
    }
    EXPECT_EQ(kept, std::uint64_t{kFrames} * kBuffers) << c.what;
    EXPECT_EQ(filled, 0u) << c.what;
  }
}

// A device whose crystal runs `ppm` fast (more frames per monotonic second), delivering
// 10 ms buffers for `seconds`, with times jittered by up to `jitterSeconds` either way (a
// fixed sequence). Returns the largest distance, in output samples, between where the last
// buffer belongs and where the timeline put it, and counts the slips.
struct DriftRun {
  double worstErrorSamples = 0;
  long slips = 0;
  long events = 0;
};

DriftRun runDevice(double ppm, double seconds, double jitterSeconds) {
  SampleClock clock;
  const double rateHz = 48000.0;
  const std::uint32_t frames = 480;
  const double secondsPerBuffer = frames / (rateHz * (1.0 + ppm * 1e-6));
  std::uint32_t noise = 12345;
  DriftRun run;
  const long buffers = std::lround(seconds / secondsPerBuffer);
  for (long i = 0; i < buffers; ++i) {
    const double index = static_cast<double>(i);
    noise = noise * 1664525u + 1013904223u;
    const double jitter = jitterSeconds * ((noise >> 8) / double(1u << 24) * 2.0 - 1.0);
    const double belongsSeconds = index * secondsPerBuffer + jitter;
    const SampleClock::Placement placement = clock.place(kOrigin, at(belongsSeconds + 0.05), at(belongsSeconds), frames, rateHz);
    if (i > 0 && (placement.silenceFrames > 0 || placement.framesToCut > 0)) ++run.events;
    if (const int slip = clock.slipWanted()) {
      clock.slipped(slip);
      ++run.slips;
    }
    // Where this buffer's first frame ended up: the end less what it added.
    const double placedAt = clock.timelineEnd() - frames / 3.0;
    const double error = std::abs(index * secondsPerBuffer * 16000.0 - placedAt);
    if (i > 100) run.worstErrorSamples = std::max(run.worstErrorSamples, error);
  }
  return run;
}

// The count keeps the monotonic clock within 10 ms over an hour for a device up to
// 1000 ppm off, by slips alone: no event ever fires for drift.
TEST(SampleClockDrift, AnHourOffByUpTo1000ppmStaysWithin10ms) {
  for (double ppm : {1000.0, -1000.0, 300.0, -300.0, 50.0}) {
    const DriftRun run = runDevice(ppm, 3600.0, 0.0005);
    EXPECT_LT(run.worstErrorSamples, 160.0) << ppm << " ppm";
    EXPECT_EQ(run.events, 0) << ppm << " ppm";
    // Each slip is one sample, so they add up to the drift itself, give or take the 6 ms
    // band that steering keeps the mean within.
    const double driftSamples = std::abs(ppm) * 1e-6 * 3600.0 * 16000.0;
    EXPECT_NEAR(static_cast<double>(run.slips), driftSamples, 96.0) << ppm << " ppm";
  }
}

// A device on the system clock gets no correction at all, jittered times included (the
// band is 6 ms of mean error; jitter of 2 ms either way averages out).
TEST(SampleClockDrift, ASteadyDeviceIsNeverSlipped) {
  for (double jitter : {0.0, 0.0005, 0.002}) {
    const DriftRun run = runDevice(0.0, 600.0, jitter);
    EXPECT_EQ(run.slips, 0) << "jitter " << jitter;
    EXPECT_EQ(run.events, 0) << "jitter " << jitter;
  }
}

// A step smaller than an event (here 10 ms late, once) is steered out by slips and then
// left alone: the count comes back to within the band and stays.
TEST(SampleClockDrift, ASmallStepIsSteeredBackThenLeft) {
  SampleClock clock;
  long slips = 0;
  double error = 0;
  for (int i = 0; i < 3000; ++i) {  // 30 s of 10 ms buffers
    const double belongs = i * 0.01 + (i >= 100 ? 0.010 : 0.0);
    clock.place(kOrigin, at(belongs + 0.05), at(belongs), 480, 48000);
    if (const int slip = clock.slipWanted()) {
      EXPECT_EQ(slip, 1) << "a late step needs samples added";
      clock.slipped(slip);
      ++slips;
    }
    error = belongs * 16000.0 - (clock.timelineEnd() - 160.0);
  }
  // Steering stops once the mean is inside 2 ms, and the mean trails the truth, so what is
  // left may be up to the 6 ms band, never more.
  EXPECT_LE(std::abs(error), 96.0);
  EXPECT_GE(slips, 160 - 96);
  EXPECT_LE(slips, 160);
}

}  // namespace
