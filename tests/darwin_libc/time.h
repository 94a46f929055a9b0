// Darwin's <time.h> as glibc's stands in for it: on the check's Darwin surface without
// Linux's clocks, which glibc defines whatever the feature macros. Darwin's are
// CLOCK_REALTIME, CLOCK_MONOTONIC (which counts time asleep), CLOCK_MONOTONIC_RAW,
// CLOCK_UPTIME_RAW (which does not) and the CPU-time clocks.
#pragma once

#include_next <time.h>

#include <stdint.h>

// Darwin's clock that stops while the machine sleeps (the host clock, mach_absolute_time's)
// and its nanosecond reader, from the clock_gettime(3) manual page (macOS 10.12). glibc has
// neither.
#ifndef CLOCK_UPTIME_RAW
#define CLOCK_UPTIME_RAW ((clockid_t)8)
#endif
uint64_t clock_gettime_nsec_np(clockid_t clock_id);

#ifdef TAP_DARWIN_SURFACE
// Each use fails with its reason, then reads as 0 so that the rest still parses.
#undef CLOCK_BOOTTIME
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_TAI
#undef CLOCK_REALTIME_ALARM
#undef CLOCK_BOOTTIME_ALARM
#define CLOCK_BOOTTIME \
  _Pragma("GCC error \"CLOCK_BOOTTIME is Linux's: Darwin's CLOCK_MONOTONIC counts time asleep\"") 0
#define CLOCK_MONOTONIC_COARSE \
  _Pragma("GCC error \"CLOCK_MONOTONIC_COARSE is Linux's: Darwin has CLOCK_MONOTONIC_RAW_APPROX\"") 0
#define CLOCK_REALTIME_COARSE \
  _Pragma("GCC error \"CLOCK_REALTIME_COARSE is Linux's: Darwin has CLOCK_REALTIME\"") 0
#define CLOCK_TAI \
  _Pragma("GCC error \"CLOCK_TAI is Linux's: Darwin has no TAI clock\"") 0
#define CLOCK_REALTIME_ALARM \
  _Pragma("GCC error \"CLOCK_REALTIME_ALARM is Linux's: Darwin has no alarm clocks\"") 0
#define CLOCK_BOOTTIME_ALARM \
  _Pragma("GCC error \"CLOCK_BOOTTIME_ALARM is Linux's: Darwin has no alarm clocks\"") 0
#endif
