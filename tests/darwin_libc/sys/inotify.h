// Linux's <sys/inotify.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin has FSEvents and kqueue's EVFILT_VNODE. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/inotify.h> is Linux's: Darwin has FSEvents and kqueue's EVFILT_VNODE"
#else
#include_next <sys/inotify.h>
#endif
