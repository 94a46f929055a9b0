// The program's one time base: everything that decides where a sample goes (capture times,
// the start's origin, the sample clock, the backends' timers) is a time of this clock.
//
// It stops while the machine sleeps, as the clocks that stamp audio do: Linux's
// CLOCK_MONOTONIC, and on macOS the host clock (mach_absolute_time, in nanoseconds
// clock_gettime_nsec_np(CLOCK_UPTIME_RAW)) on which CoreMedia stamps ScreenCaptureKit's
// buffers. steady_clock is not it on every system: Apple's C++ library reads
// CLOCK_MONOTONIC_RAW, which counts through sleep, so a buffer's time read as a
// steady_clock time would look older than the start by every sleep since boot.
//
// Any thread; reading it takes no lock and cannot fail.
#pragma once

#include <chrono>
#include <cstdint>

struct MonotonicClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using MonotonicTime = MonotonicClock::time_point;
