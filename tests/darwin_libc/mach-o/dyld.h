// Darwin's dyld calls the test suites use (dyld(3) in macOS's manual).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies the path the executable was started by into buf and returns 0; returns -1 and
// sets *bufsize to the size needed when buf is too small.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
