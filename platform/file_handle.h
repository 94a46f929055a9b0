// Blocking file handles on the standard streams. Thread-safe: a handle is an immutable
// descriptor number, and each writeData() is handed to the kernel without a lock.
#pragma once

#include <cstddef>
#include <sys/types.h>

class FileHandle {
 public:
  static FileHandle standardOutput();
  static FileHandle standardError();
  explicit FileHandle(int fd) : fd_(fd) {}

  int fd() const { return fd_; }
  // Returns once every byte has been accepted, or when the descriptor fails for good
  // (nothing is reported then: a vanished reader raises SIGPIPE in the write itself).
  void writeData(const void* data, std::size_t bytes) const;

 private:
  int fd_;
};

// The write(2) shape, so the loop can be driven by something other than the kernel.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t bytes);

// Writes all `bytes`, resuming after partial writes and EINTR. Returns the bytes accepted:
// `bytes`, or fewer when a write fails with any other error.
std::size_t writeAll(int fd, const void* data, std::size_t bytes, WriteFunction write);
