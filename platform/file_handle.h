// Blocking file handles on the standard streams. Thread-safe: a handle is an immutable
// descriptor number, and each writeData() is handed to the kernel without a lock. The
// write loop itself is protocol/write_all.h, which the status lines use as well.
#pragma once

#include <cstddef>

#include "protocol/write_all.h"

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
