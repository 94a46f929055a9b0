#include "platform/monotonic_clock.h"

#include <time.h>

MonotonicClock::time_point MonotonicClock::now() noexcept {
#if defined(__APPLE__)
  // The host clock's nanoseconds: the clock CMClockGetHostTimeClock stamps buffers with.
  return time_point(duration(static_cast<rep>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW))));
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(duration(static_cast<rep>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
#endif
}
