// The shipped program, made able to run out of memory on cue for the out-of-memory tests:
// SIGUSR1 makes every allocation on the sound-server thread fail from then on, and the
// record "allocations-failing" says when that holds. Everything else is the program as it
// ships (runProgram() on the Linux backend).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/program.h"
#include "platform/pulse/server/sound_server_thread.h"
#include "tests/pulse/failing_allocator.h"
#include "tests/support/child_process.h"

int main() {
  // Blocked before any other thread exists, so every thread inherits the block and only the
  // waiter below ever takes the signal.
  sigset_t cue;
  sigemptyset(&cue);
  sigaddset(&cue, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &cue, nullptr);
  std::thread([cue] {
    int taken = 0;
    if (sigwait(&cue, &taken) != 0) return;
    pulse::SoundServerThread::instance().post([] {
      failing_allocator::setFailing(true);
      constexpr char kRecord[] = "allocations-failing\n";
      [[maybe_unused]] const ssize_t written = write(testing_support::kChildRecordFd, kRecord, sizeof kRecord - 1);
    });
  }).detach();
  return runProgram();
}
