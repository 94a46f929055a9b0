// Linux's <sys/prctl.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin has no such call. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/prctl.h> is Linux's: Darwin has no such call"
#else
#include_next <sys/prctl.h>
#endif
