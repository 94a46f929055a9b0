#include "protocol/write_without_sigpipe.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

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
  // macOS, and macOS's F_SETNOSIGPIPE would change the host's end of the pipe as well.
  const std::lock_guard<std::mutex> lock(guardedWrites);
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
