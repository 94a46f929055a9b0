#include "platform/file_handle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
