// Linux's <sys/signalfd.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin has kqueue's EVFILT_SIGNAL and dispatch sources. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/signalfd.h> is Linux's: Darwin has kqueue's EVFILT_SIGNAL and dispatch sources"
#else
#include_next <sys/signalfd.h>
#endif
