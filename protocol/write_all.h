// The write loop behind every status line and every PCM block: all bytes in order, or the
// error that stopped them. It lives with the status lines, below the platform, because the
// line writer needs it and both streams the host reads keep the same all-or-error promise.
// Callable from any thread; it keeps no state.
#pragma once

#include <cstddef>
#include <sys/types.h>

// How a write ended: every byte accepted (`error` 0), or the errno that stopped it after
// `bytesAccepted` bytes. A failed descriptor is never retried, so an error is final.
struct WriteOutcome {
  std::size_t bytesAccepted = 0;
  int error = 0;
};

// The write(2) shape, so the loop can be driven by something other than the kernel.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t bytes);
// Sleeps until `fd` can take more bytes, or has failed (the next write says how). Returns 0,
// or the errno of a wait that itself failed.
using WaitWritableFunction = int (*)(int fd);

// The kernel's wait: poll(2) for room, resumed after EINTR.
int waitUntilWritable(int fd);

// Writes all `bytes` in order, resuming after partial writes and EINTR, and after EAGAIN
// once `waitWritable` says there is room. Stops at any other error.
WriteOutcome writeAll(int fd, const void* data, std::size_t bytes, WriteFunction write,
                      WaitWritableFunction waitWritable = &waitUntilWritable);
