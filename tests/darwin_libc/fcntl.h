// Darwin's <fcntl.h> as glibc's stands in for it, with the one command of Darwin's own the
// program uses: F_SETNOSIGPIPE (fcntl(2) on macOS), which makes a write to a pipe or
// socket whose reader is gone fail with EPIPE instead of raising SIGPIPE for the process.
// glibc has no such command.
#pragma once

#include_next <fcntl.h>

#ifndef F_SETNOSIGPIPE
#define F_SETNOSIGPIPE 73
#endif
