// Presentation times turned into capture times: pure arithmetic, so it is built and tested
// on every platform although only the macOS backend calls it.
//
// ScreenCaptureKit stamps each audio buffer with the presentation time of its first frame
// on the host time clock (CMClockGetHostTimeClock: mach_absolute_time, given with a large
// timescale such as nanoseconds). The program's monotonic clock on macOS reads
// clock_gettime_nsec_np(CLOCK_UPTIME_RAW), which is mach_absolute_time in nanoseconds: the
// same origin (boot) and the same pauses (none counted while asleep). So a presentation
// time in seconds is a MonotonicClock time since its epoch; docs/macos.md gives the
// sources. (Not steady_clock's: Apple's C++ library reads a clock that counts sleep.)
#pragma once

#include <cstdint>
#include <optional>

#include "platform/monotonic_clock.h"

namespace macos {

// The bits of a CMTime's flags that this conversion reads (CoreMedia's CMTimeFlags).
inline constexpr std::uint32_t kTimeFlagValid = 1u << 0;
inline constexpr std::uint32_t kTimeFlagHasBeenRounded = 1u << 1;
inline constexpr std::uint32_t kTimeFlagPositiveInfinity = 1u << 2;
inline constexpr std::uint32_t kTimeFlagNegativeInfinity = 1u << 3;
inline constexpr std::uint32_t kTimeFlagIndefinite = 1u << 4;

// A CMTime's fields as plain numbers: `value` / `timescale` seconds, in `epoch` (0 for a
// clock's time; other epochs count loops of a timeline and are not instants of a clock).
struct PresentationTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;
};

// The MonotonicClock time of a host-clock presentation time, rounded down to the clock's
// tick. None when the time is not a finite instant (not valid, an infinity, indefinite, a
// timescale of 0 or less, an epoch other than 0), lies before the clock's origin, or is
// too far from it for the clock's range. Rounded times (kTimeFlagHasBeenRounded) are instants like any other.
std::optional<MonotonicTime> captureTimeFromHostTime(PresentationTime time);

}  // namespace macos
