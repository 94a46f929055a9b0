// Blocking file handles on the standard streams. Thread-safe: a handle is an immutable
// descriptor number, and each writeData() is handed to the kernel without a lock.
#pragma once

#include <cstddef>
#include <sys/types.h>

// How a write ended: every byte accepted (`error` 0), or the errno that stopped it after
// `bytesAccepted` bytes. A failed descriptor is never retried, so an error is final.
struct WriteOutcome {
  std::size_t bytesAccepted = 0;
  int error = 0;
};

class FileHandle {
 public:
  static FileHandle standardOutput();
  static FileHandle standardError();
  explicit FileHandle(int fd) : fd_(fd) {}

  int fd() const { return fd_; }
  // Returns once every byte has been accepted, or with the error that stopped the write.
  // A descriptor its owner made non-blocking is waited on rather than given up on, so the
  // caller sees the same all-or-error result either way. Reacting to an error (a vanished
  // reader, a full disk) is the caller's business.
  [[nodiscard]] WriteOutcome writeData(const void* data, std::size_t bytes) const;

 private:
  int fd_;
};

// Ends the process by SIGPIPE, as a write to a vanished reader does under the signal's
// default action, whatever action or mask the process inherited. Callable from any thread.
[[noreturn]] void endByBrokenPipe();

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
