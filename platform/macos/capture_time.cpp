#include "platform/macos/capture_time.h"

#include <limits>

namespace macos {

std::optional<MonotonicTime> captureTimeFromHostTime(PresentationTime time) {
  using Clock = MonotonicClock;
  constexpr std::uint32_t kNotAnInstant = kTimeFlagPositiveInfinity | kTimeFlagNegativeInfinity | kTimeFlagIndefinite;
  if ((time.flags & kTimeFlagValid) == 0 || (time.flags & kNotAnInstant) != 0) return std::nullopt;
  if (time.epoch != 0 || time.timescale <= 0) return std::nullopt;
  if (time.value < 0) return std::nullopt;  // host time starts at boot

  // value / timescale seconds in the clock's ticks, without the overflow of value × ticks
  // per second: whole seconds and the remainder apart. The remainder is below timescale
  // (< 2^31) and the clock counts 10^9 ticks a second, so their product
  // fits in 64 bits.
  using Ticks = Clock::duration::rep;
  constexpr std::int64_t kTicksPerSecond = Clock::period::den / Clock::period::num;
  static_assert(Clock::period::num == 1 && kTicksPerSecond <= std::numeric_limits<std::int32_t>::max(),
                "the clock counts whole fractions of a second of at most 2^31 per second");
  const std::int64_t seconds = time.value / time.timescale;
  const std::int64_t remainder = time.value % time.timescale;
  if (seconds > std::numeric_limits<Ticks>::max() / kTicksPerSecond - 1) return std::nullopt;
  const std::int64_t ticks = seconds * kTicksPerSecond + remainder * kTicksPerSecond / time.timescale;
  return Clock::time_point(Clock::duration(static_cast<Ticks>(ticks)));
}

}  // namespace macos
