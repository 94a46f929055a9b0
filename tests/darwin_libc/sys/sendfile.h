// Linux's <sys/sendfile.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin declares its own sendfile, of other arguments, in <sys/socket.h>. The GNU surface
// leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<sys/sendfile.h> is Linux's: Darwin declares its own sendfile, of other arguments, in <sys/socket.h>"
#else
#include_next <sys/sendfile.h>
#endif
