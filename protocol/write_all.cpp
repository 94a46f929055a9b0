#include "protocol/write_all.h"

#include <poll.h>

#include <cerrno>

int waitUntilWritable(int fd) {
  pollfd wanted{fd, POLLOUT, 0};
  // No time limit: a reader that is slow is still a reader, and one that goes away wakes
  // the poll with POLLERR, after which the next write reports EPIPE.
  while (poll(&wanted, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

WriteOutcome writeAll(int fd, const void* data, std::size_t bytes, WriteFunction write,
                      WaitWritableFunction waitWritable) {
  const auto* next = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t written = write(fd, next + done, bytes - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    // A descriptor that accepts nothing and names no error will never take the rest;
    // retrying would spin, so it counts as an input/output error.
    const int error = written == 0 ? EIO : errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The descriptor was made non-blocking by whoever handed it to us; sleep until it
      // has room instead of dropping bytes or spinning.
      const int waitError = waitWritable(fd);
      if (waitError != 0) return {done, waitError};
      continue;
    }
    return {done, error};
  }
  return {done, 0};
}
