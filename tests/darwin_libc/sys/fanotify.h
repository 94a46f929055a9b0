// Linux's <sys/fanotify.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin has FSEvents. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/fanotify.h> is Linux's: Darwin has FSEvents"
#else
#include_next <sys/fanotify.h>
#endif
