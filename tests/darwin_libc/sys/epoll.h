// Linux's <sys/epoll.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin has kqueue and dispatch sources. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/epoll.h> is Linux's: Darwin has kqueue and dispatch sources"
#else
#include_next <sys/epoll.h>
#endif
