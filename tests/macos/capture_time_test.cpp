// Presentation times on the host clock → capture times on the program's monotonic clock.
#include "platform/macos/capture_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using macos::captureTimeFromHostTime;
using macos::PresentationTime;
using std::chrono::nanoseconds;
using Clock = MonotonicClock;

constexpr std::uint32_t kValid = macos::kTimeFlagValid;
constexpr std::int64_t kMaxValue = std::numeric_limits<std::int64_t>::max();

struct Case {
  const char* what;
  PresentationTime time;
  std::optional<std::int64_t> expectedNanoseconds;  // since the clock's epoch; none: no time
};

// The flags' numbers are CoreMedia's CMTimeFlags (valid 1, has been rounded 2, +inf 4,
// -inf 8, indefinite 16), written here as numbers so that a slip in our constants shows.
const Case kCases[] = {
    {"nanosecond timescale, the host clock's usual one", {5'000'000'123, 1'000'000'000, 1}, 5'000'000'123},
    {"the clock's origin", {0, 1'000'000'000, 1}, 0},
    {"a 48 kHz timescale: 48001 frames", {48'001, 48'000, 1}, 1'000'020'833},
    {"a timescale of 1: whole seconds", {86'400, 1, 1}, 86'400'000'000'000},
    {"a timescale of 3 rounds down", {1, 3, 1}, 333'333'333},
    {"rounded earlier by CoreMedia: still an instant", {7, 1'000, 1 | 2}, 7'000'000},
    {"the largest timescale", {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 1},
     1'000'000'000},
    // value × 10^9 is far past 64 bits, the result is not: floor((2^63-1)/8 × 10^9 / (2^31-1))
    // ns, worked out with exact fractions outside this code.
    {"a product past 64 bits whose result fits", {kMaxValue / 8, std::numeric_limits<std::int32_t>::max(), 1},
     536'870'912'249'999'999},
    {"not valid: kCMTimeInvalid, all zero", {0, 0, 0}, std::nullopt},
    {"not valid although the fields look fine", {5, 1'000, 0}, std::nullopt},
    {"positive infinity", {0, 0, 1 | 4}, std::nullopt},
    {"negative infinity", {0, 0, 1 | 8}, std::nullopt},
    {"indefinite", {0, 0, 1 | 16}, std::nullopt},
    {"another epoch: a loop of a timeline, not a clock's instant", {5, 1'000, 1, 1}, std::nullopt},
    {"a zero timescale marked valid", {5, 0, 1}, std::nullopt},
    {"a negative timescale", {5, -1'000, 1}, std::nullopt},
    {"before the clock's origin", {-1, 1'000'000'000, 1}, std::nullopt},
    {"beyond the clock's range: 2^63-1 seconds", {kMaxValue, 1, 1}, std::nullopt},
    {"beyond the clock's range by one second", {kMaxValue / 1'000'000'000, 1, 1}, std::nullopt},
};

TEST(MacosCaptureTime, PresentationTimesBecomeMonotonicClockTimesOrNone) {
  for (const Case& c : kCases) {
    const std::optional<Clock::time_point> got = captureTimeFromHostTime(c.time);
    if (!c.expectedNanoseconds) {
      EXPECT_FALSE(got.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(got->time_since_epoch()).count(), *c.expectedNanoseconds)
        << c.what;
  }
}

TEST(MacosCaptureTime, TheLargestTimeInRangeConvertsExactly) {
  // The last whole second the code accepts, and its neighbour above, which it refuses.
  const std::int64_t lastSecond = std::numeric_limits<Clock::rep>::max() / 1'000'000'000 - 1;
  const auto got = captureTimeFromHostTime({lastSecond, 1, kValid});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), lastSecond);
  EXPECT_FALSE(captureTimeFromHostTime({lastSecond + 1, 1, kValid}).has_value());
}

}  // namespace
