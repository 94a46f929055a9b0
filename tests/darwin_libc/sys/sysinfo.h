// Linux's <sys/sysinfo.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin has sysctl. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/sysinfo.h> is Linux's: Darwin has sysctl"
#else
#include_next <sys/sysinfo.h>
#endif
