// Linux's <malloc.h>, refused on the check's Darwin surface (tests/macos/apple_target.sh):
// Darwin's is <malloc/malloc.h>. The GNU surface leaves it to glibc.
#pragma once
#ifdef TAP_DARWIN_SURFACE
#error "<malloc.h> is Linux's: Darwin's is <malloc/malloc.h>"
#else
#include_next <malloc.h>
#endif
