// Darwin's <sys/socket.h> as glibc's stands in for it: on the check's Darwin surface
// without the socket type flags, which glibc defines whatever the feature macros and
// Darwin has not.
#pragma once

#include_next <sys/socket.h>

#ifdef TAP_DARWIN_SURFACE
// Each use fails with its reason, then reads as 0 so that the rest still parses.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#define SOCK_CLOEXEC \
  _Pragma("GCC error \"SOCK_CLOEXEC is Linux's: Darwin sets FD_CLOEXEC with fcntl after socket\"") 0
#define SOCK_NONBLOCK \
  _Pragma("GCC error \"SOCK_NONBLOCK is Linux's: Darwin sets O_NONBLOCK with fcntl after socket\"") 0
#endif
