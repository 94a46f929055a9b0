#include "protocol/write_without_sigpipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

// Darwin raises a write's SIGPIPE for the whole process, not for the writing thread, and
// hands it to any thread that does not block it: the system's worker threads never do, so
// the mask below cannot hold it off there. The descriptor itself is told instead
// (F_SETNOSIGPIPE), after which such a write fails with EPIPE and raises nothing. A test
// build defines TAP_NOSIGPIPE_COMMAND itself, to run this branch on Linux against a model
// of Darwin's kernel (tests/process/darwin_sigpipe_model.cpp).
#if defined(__APPLE__) && !defined(TAP_NOSIGPIPE_COMMAND)
#define TAP_NOSIGPIPE_COMMAND F_SETNOSIGPIPE
#endif

namespace {

// The flag belongs to the open file, which the host may share: for a pipe the host made,
// the writing end is the tap's alone once the host has closed its copy (as every host
// does); for a stderr the host handed down as its own, the host's writes there then fail
// with EPIPE rather than raise SIGPIPE, which a host that has lost its own stderr's reader
// can only be glad of. Set again before every write: it costs one call per status line,
// and stderr is taken afresh for each line.
void refuseSigpipeOn(int fd) {
#if defined(TAP_NOSIGPIPE_COMMAND)
  fcntl(fd, TAP_NOSIGPIPE_COMMAND, 1);
#else
  static_cast<void>(fd);
#endif
}

// Pending for this thread or for the whole process: sigpending(2) reports both.
bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Serialises the check, write and take-back below. Where the kernel directs the write's
// SIGPIPE at the process rather than the thread, two writers could otherwise both see the
// one merged pending signal, and the second one's sigwait would never return.
std::mutex guardedWrites;

}  // namespace

WriteOutcome writeAllWithoutSigpipe(int fd, const void* data, std::size_t bytes) {
  const std::string_view whole(static_cast<const char*>(data), bytes);
  return writeAllWithoutSigpipe(fd, std::span<const std::string_view>(&whole, 1));
}

WriteOutcome writeAllWithoutSigpipe(int fd, std::span<const std::string_view> pieces) {
  // Ignoring SIGPIPE for the whole process would be simpler, but it would also silence a
  // SIGPIPE the host sends on purpose and discard one it left pending. POSIX directs the
  // SIGPIPE of a write to a pipe without a reader at the writing thread, so holding it off
  // this thread for the length of the write and, if this write raised it, taking it back
  // with sigwait before the mask comes down leaves nothing anyone else can see. The
  // shortcuts are not portable: MSG_NOSIGNAL is for sockets, sigtimedwait is missing on
  // macOS. Where the system raises the signal for the process instead (Darwin), the
  // descriptor is told not to raise it at all (refuseSigpipeOn above).
  const std::lock_guard<std::mutex> lock(guardedWrites);
  refuseSigpipeOn(fd);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t callersMask;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &callersMask);
  const bool pendingBefore = sigpipePending();
  WriteOutcome outcome;
  for (const std::string_view piece : pieces) {
    const WriteOutcome written = writeAll(fd, piece.data(), piece.size(), &::write);
    outcome.bytesAccepted += written.bytesAccepted;
    outcome.error = written.error;
    if (outcome.error != 0) break;
  }
  // Only a SIGPIPE that is pending now and was not before is this write's own. An ignored
  // SIGPIPE may never have been raised at all, so sigwait runs only on one that is there:
  // it would otherwise wait for ever. One raised while one was already pending merged with
  // it, and that one is the host's to keep.
  if (outcome.error == EPIPE && !pendingBefore && sigpipePending()) {
    int taken = 0;
    sigwait(&pipeSignal, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &callersMask, nullptr);
  return outcome;
}
