// Linux's <sys/timerfd.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin has kqueue's EVFILT_TIMER and dispatch sources. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/timerfd.h> is Linux's: Darwin has kqueue's EVFILT_TIMER and dispatch sources"
#else
#include_next <sys/timerfd.h>
#endif
