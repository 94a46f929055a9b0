// The dates the pacer's audio goes on with: its streams' own, except after a hand-over,
// whose audio continues what went before and is dated to follow it; the shift is then let
// go at a fixed rate, and one beyond the most kept is cut down to it.
#include "platform/pulse/pacer_dating.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pulse {
namespace {

using Time = PacerDating::Time;
constexpr double kRateHz = 48000.0;
constexpr std::size_t kChunk = 960;  // 20 ms

Time ms(double milliseconds) {
  return std::chrono::duration_cast<Time>(std::chrono::duration<double, std::milli>(milliseconds));
}
double inMs(Time t) { return std::chrono::duration<double, std::milli>(t).count(); }

// A stream dated from 1 s on, one chunk every 20 ms, its own dates exact.
struct Stream {
  PacerDating dating{kRateHz};
  double nextOwnMs = 1000.0;
  std::optional<Time> chunk(double ownShiftMs = 0.0) {
    const std::optional<Time> date = dating.dateBlock(ms(nextOwnMs + ownShiftMs), kChunk);
    nextOwnMs += 20.0;
    return date;
  }
};

TEST(PacerDating, WithoutAHandOverEveryStreamKeepsItsOwnDates) {
  Stream stream;
  for (int i = 0; i < 50; ++i) {
    const double own = stream.nextOwnMs;
    EXPECT_NEAR(inMs(*stream.chunk()), own, 1e-3);
  }
  // A block that only follows the one before stays undated; the next dated one keeps its date.
  EXPECT_FALSE(stream.dating.dateBlock(std::nullopt, kChunk).has_value());
  stream.nextOwnMs += 20.0;
  const double own = stream.nextOwnMs;
  EXPECT_NEAR(inMs(*stream.chunk()), own, 1e-3);
  EXPECT_EQ(stream.dating.shift(), Time::zero());
}

struct HandOverCase {
  const char* name;
  double newStreamAheadMs;  // how much earlier the new stream dates the audio that follows
  double keptShiftMs;       // the shift the hand-over keeps
};

class PacerDatingHandOver : public testing::TestWithParam<HandOverCase> {};

TEST_P(PacerDatingHandOver, FollowsWhatWentBeforeThenLetsGoAtItsRate) {
  const HandOverCase c = GetParam();
  Stream stream;
  for (int i = 0; i < 10; ++i) stream.chunk();
  // The new pacer's first block stands `ahead` earlier by its own date than the audio it
  // continues: it goes on dated right after that audio.
  const double continuation = stream.nextOwnMs;
  stream.dating.continueFrom(ms(continuation - c.newStreamAheadMs));
  const std::optional<Time> first = stream.chunk(-c.newStreamAheadMs);
  EXPECT_NEAR(inMs(*first), continuation - c.newStreamAheadMs + c.keptShiftMs, 1e-3);
  // Then the shift goes at 2 ms per second of audio, towards none and never past it.
  for (int i = 0; i < 500; ++i) {  // 10 s
    const double own = stream.nextOwnMs - c.newStreamAheadMs;
    const double expectedShift = c.keptShiftMs > 0 ? std::max(0.0, c.keptShiftMs - 0.04 * (i + 1))
                                                   : std::min(0.0, c.keptShiftMs + 0.04 * (i + 1));
    EXPECT_NEAR(inMs(*stream.chunk(-c.newStreamAheadMs)), own + expectedShift, 0.041) << "chunk " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacerDatingHandOver,
    testing::Values(HandOverCase{"ACushionBehind", 35.0, 35.0},
                    // Switches in quick succession: more than the most kept is cut by the clock.
                    HandOverCase{"BeyondTheMostKept", 90.0, 40.0},
                    // A new stream that dates its audio later than where it continues.
                    HandOverCase{"LaterThanWhatWentBefore", -12.0, -12.0}),
    [](const testing::TestParamInfo<HandOverCase>& param) { return std::string(param.param.name); });

// Nothing gone out yet: nothing to follow, so the new stream's own dates stand.
TEST(PacerDating, AHandOverBeforeAnyAudioKeepsTheNewDates) {
  PacerDating dating(kRateHz);
  dating.continueFrom(ms(500));
  EXPECT_NEAR(inMs(*dating.dateBlock(ms(500), kChunk)), 500.0, 1e-3);
  EXPECT_EQ(dating.shift(), Time::zero());
}

}  // namespace
}  // namespace pulse
