#include "platform/file_handle.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

FileHandle FileHandle::standardOutput() { return FileHandle(STDOUT_FILENO); }
FileHandle FileHandle::standardError() { return FileHandle(STDERR_FILENO); }

WriteOutcome FileHandle::writeData(const void* data, std::size_t bytes) const {
  return writeAll(fd_, data, bytes, &::write);
}

void endByBrokenPipe() {
  // Hosts started from a service manager often hand us SIGPIPE ignored or blocked, and then
  // a vanished reader shows up as EPIPE instead of ending us. The host must see the same
  // end however it started us, so put the default action back, let the signal through on
  // this thread (a SIGPIPE left pending by the failed write is delivered right here) and
  // send it.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(SIGPIPE, &defaultAction, nullptr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipeSignal, nullptr);
  raise(SIGPIPE);
  // Only a debugger that swallows the signal lets us get here; end with the status a shell
  // gives a process that SIGPIPE ended.
  _exit(128 + SIGPIPE);
}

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
