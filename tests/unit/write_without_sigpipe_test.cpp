// The write behind the status lines, against a pipe whose reader has gone: only EPIPE comes
// back, under each SIGPIPE a host may hand over, from several threads at once, and the
// calling thread's mask and pending signals are left exactly as they were. A broken version
// ends this test process by SIGPIPE, which the runner reports as a failure.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "protocol/write_without_sigpipe.h"

namespace {

constexpr char kLine[] = "READY in=48000.0Hz/2ch\n";

// A pipe with no reader left, closed on destruction.
struct ReaderlessPipe {
  int writeFd = -1;
  ReaderlessPipe() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    close(fds[0]);
    writeFd = fds[1];
  }
  ~ReaderlessPipe() { close(writeFd); }
};

bool pipeSignalPendingHere() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool pipeSignalBlockedHere() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

void setPipeSignalBlockedHere(bool blocked) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeSignal, nullptr);
}

// Sets SIGPIPE's action for one test and puts the runner's back afterwards.
class PipeSignalAction {
 public:
  explicit PipeSignalAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &saved_);
  }
  ~PipeSignalAction() { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

struct HostCase {
  const char* name;
  void (*action)(int);
  bool blocked;
  bool alreadyPending;  // the host's own SIGPIPE, waiting behind its mask
};

const HostCase kHostCases[] = {
    {"default", SIG_DFL, false, false},
    {"ignored", SIG_IGN, false, false},
    {"blocked", SIG_DFL, true, false},
    {"blocked, one already pending", SIG_DFL, true, true},
    {"ignored and blocked", SIG_IGN, true, false},
};

TEST(WriteWithoutSigpipe, ReaderGoneCostsOnlyEpipeAndLeavesTheSignalStateAsItWas) {
  for (const HostCase& c : kHostCases) {
    const PipeSignalAction action(c.action);
    setPipeSignalBlockedHere(c.blocked);
    if (c.alreadyPending) pthread_kill(pthread_self(), SIGPIPE);
    ASSERT_EQ(pipeSignalPendingHere(), c.alreadyPending) << c.name;

    const ReaderlessPipe pipe;
    const WriteOutcome outcome = writeAllWithoutSigpipe(pipe.writeFd, kLine, sizeof kLine - 1);

    EXPECT_EQ(outcome.error, EPIPE) << c.name;
    EXPECT_EQ(outcome.bytesAccepted, 0u) << c.name;
    EXPECT_EQ(pipeSignalBlockedHere(), c.blocked) << c.name;
    EXPECT_EQ(pipeSignalPendingHere(), c.alreadyPending) << c.name;
    if (c.alreadyPending) {
      int taken = 0;
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      sigwait(&pipeSignal, &taken);
    }
    setPipeSignalBlockedHere(false);
  }
}

TEST(WriteWithoutSigpipe, AReaderStillThereGetsTheWholeLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const WriteOutcome outcome = writeAllWithoutSigpipe(fds[1], kLine, sizeof kLine - 1);
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.bytesAccepted, sizeof kLine - 1);
  char got[sizeof kLine] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof kLine - 1));
  EXPECT_EQ(std::string(got), kLine);
  close(fds[0]);
  close(fds[1]);
}

// Status lines come from start-up, the audio queue and the platform's threads at once; with
// SIGPIPE at its default action, any signal that escaped or was left pending would end us.
TEST(WriteWithoutSigpipe, ManyThreadsAtOnceNeverLetTheSignalThrough) {
  const PipeSignalAction action(SIG_DFL);
  const ReaderlessPipe pipe;
  constexpr int kThreads = 4;
  constexpr int kWritesEach = 500;
  std::vector<int> epipes(kThreads, 0);
  std::vector<int> leftPending(kThreads, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      setPipeSignalBlockedHere(false);
      for (int i = 0; i < kWritesEach; ++i) {
        if (writeAllWithoutSigpipe(pipe.writeFd, kLine, sizeof kLine - 1).error == EPIPE) ++epipes[t];
        if (pipeSignalPendingHere() || pipeSignalBlockedHere()) ++leftPending[t];
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(epipes[t], kWritesEach) << "thread " << t;
    EXPECT_EQ(leftPending[t], 0) << "thread " << t << ": SIGPIPE left pending or blocked";
  }
  EXPECT_FALSE(pipeSignalPendingHere());
}

}  // namespace
