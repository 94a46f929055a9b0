// The sample clock through the whole program: buffers that carry their capture times land
// at those times in the PCM, spans nothing covered come out as silence, and audio for a
// span already written is cut. Each timed run is held to an untimed run of the same audio
// with the silence (or the cut) written into the script by hand.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/process/audio_buffers.h"
#include "tests/process/scenario.h"

namespace {

using scenario::pcmBuffer;
using scenario::ToneSpec;
using scenario::toneBuffers;
using scenario::toneFrames;
using scenario::withBuffers;

constexpr double kLeadSeconds = 0.25;  // the first audio comes this long after the start

sim::ScriptedBuffer at(sim::ScriptedBuffer buffer, double seconds) {
  buffer.capturedAtSeconds = seconds;
  return buffer;
}

sim::ScriptedBuffer silence(std::int64_t frames) {
  return pcmBuffer(std::vector<double>(static_cast<std::size_t>(frames) * 2, 0.0), 48000, 2, 32, true, true);
}

sim::ScriptedBuffer otherTone(std::int64_t first, std::int64_t count) {
  return pcmBuffer(toneFrames(ToneSpec{48000, 2, 440, 0.4}, first, count), 48000, 2, 32, true, true);
}

const bool defined = [] {
  // Four 20 ms buffers of one tone; after the second nothing comes for 980 ms.
  scenario::define("timeline-gap-timed", [] {
    std::vector<sim::ScriptedBuffer> b = toneBuffers(ToneSpec{}, 960, 4);
    return withBuffers({at(b[0], kLeadSeconds), at(b[1], kLeadSeconds + 0.02), at(b[2], kLeadSeconds + 1.02),
                        at(b[3], kLeadSeconds + 1.04)});
  });
  scenario::define("timeline-gap-by-hand", [] {
    std::vector<sim::ScriptedBuffer> b = toneBuffers(ToneSpec{}, 960, 4);
    return withBuffers({b[0], b[1], silence(47040), b[2], b[3]});
  });
  // After 20 ms of one tone: a buffer wholly inside that span (dropped), then 50 ms of
  // another tone whose first 30 ms that span already covers (cut).
  scenario::define("timeline-overlap-timed", [] {
    std::vector<sim::ScriptedBuffer> b = toneBuffers(ToneSpec{}, 960, 1);
    return withBuffers({at(b[0], kLeadSeconds), at(otherTone(0, 480), kLeadSeconds - 0.005),
                        at(otherTone(0, 2400), kLeadSeconds - 0.01)});
  });
  scenario::define("timeline-overlap-by-hand", [] {
    std::vector<sim::ScriptedBuffer> b = toneBuffers(ToneSpec{}, 960, 1);
    return withBuffers({b[0], otherTone(1440, 960)});
  });
  // One second of tone in 20 ms buffers, stamped on a clock that stands `offset` seconds
  // behind the start's: one that did not count sleeps the other counted. (A clock ahead is
  // the unit tables' to show: the scripted platform would hold each buffer until its time.)
  for (const auto& [name, offset] : {std::pair{"timeline-other-clock-2s-behind", -2.0},
                                     std::pair{"timeline-other-clock-1h-behind", -3600.0}}) {
    const double offsetSeconds = offset;
    scenario::define(name, [offsetSeconds] {
      std::vector<sim::ScriptedBuffer> b = toneBuffers(ToneSpec{}, 960, 50);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = at(b[i], offsetSeconds + 0.02 * static_cast<double>(i));
      return withBuffers(b);
    });
  }
  scenario::define("timeline-untimed-second", [] { return withBuffers(toneBuffers(ToneSpec{}, 960, 50)); });
  return true;
}();

struct TimelineCase {
  const char* scenario;
  const char* byHand;
};

void PrintTo(const TimelineCase& c, std::ostream* out) { *out << c.scenario; }

class Timeline : public testing::TestWithParam<TimelineCase> {};

// The timed run is the hand-made one after silence for the lead. The lead is exact but for
// the time the program takes to hear that capture started (the scripted platform reads its
// clock just before telling it): allowed up to 100 ms here, which leaves every later span
// exact to the sample all the same, since each is measured from the same start.
TEST_P(Timeline, TimedAudioLandsWhereTheScriptPutItByHand) {
  const scenario::Finished timed = scenario::runThroughAllBuffers(GetParam().scenario);
  const scenario::Finished byHand = scenario::runThroughAllBuffers(GetParam().byHand);
  ASSERT_TRUE(timed.exit && byHand.exit);
  EXPECT_EQ(timed.stderrBytes, byHand.stderrBytes);
  ASSERT_FALSE(byHand.stdoutBytes.empty());
  ASSERT_GE(timed.stdoutBytes.size(), byHand.stdoutBytes.size());
  const std::size_t leadSamples = (timed.stdoutBytes.size() - byHand.stdoutBytes.size()) / 2;
  EXPECT_LE(leadSamples, 4000u);
  EXPECT_GE(leadSamples, 4000u - 1600u);
  EXPECT_EQ(timed.stdoutBytes.find_first_not_of('\0'), 2 * leadSamples + byHand.stdoutBytes.find_first_not_of('\0'));
  EXPECT_TRUE(timed.stdoutBytes.compare(2 * leadSamples, std::string::npos, byHand.stdoutBytes) == 0)
      << "the audio after the lead differs from the hand-made timeline";
}

INSTANTIATE_TEST_SUITE_P(Spans, Timeline,
                         testing::Values(TimelineCase{"timeline-gap-timed", "timeline-gap-by-hand"},
                                         TimelineCase{"timeline-overlap-timed", "timeline-overlap-by-hand"}),
                         scenario::CaseName());

// Times on another clock than the start's (a Mac's host clock against one that counted
// every sleep since boot) cannot place audio: every frame comes out once, as if untimed,
// rather than cut for as long as the clocks stand apart.
TEST(TimelineOnAnotherClock, EveryFrameComesOutAsIfUntimed) {
  const scenario::Finished untimed = scenario::runThroughAllBuffers("timeline-untimed-second");
  ASSERT_TRUE(untimed.exit);
  ASSERT_EQ(untimed.stdoutBytes.size(), 32000u);
  for (const char* name : {"timeline-other-clock-2s-behind", "timeline-other-clock-1h-behind"}) {
    const scenario::Finished timed = scenario::runThroughAllBuffers(name);
    ASSERT_TRUE(timed.exit) << name;
    EXPECT_EQ(timed.stderrBytes, untimed.stderrBytes) << name;
    EXPECT_EQ(timed.stdoutBytes.size(), untimed.stdoutBytes.size()) << name;
    EXPECT_TRUE(timed.stdoutBytes == untimed.stdoutBytes) << name << ": the audio differs from the untimed run's";
  }
}

}  // namespace
