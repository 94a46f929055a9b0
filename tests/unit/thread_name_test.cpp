// Thread names: each thread names itself, cut to what the system keeps, and a serial
// queue's worker carries the queue's label.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include "capture/completion.h"
#include "platform/serial_queue.h"
#include "platform/thread_name.h"

namespace {

// The calling thread's name as the system reports it (the same call on Linux and Darwin).
std::string currentThreadName() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "<unreadable>";
  return name;
}

// Runs `body` on a new thread and returns that thread's name when it ends.
template <typename Body>
std::string nameAfterRunning(Body body) {
  std::string name;
  std::thread thread([&] {
    body();
    name = currentThreadName();
  });
  thread.join();
  return name;
}

const std::string kLongName = "com.tolvane.audio.sck.worker.with.a.name.longer.than.any.system.keeps";
#if defined(__APPLE__)
const std::string kLongNameAsKept = "com.tolvane.audio.sck.worker.with.a.name.longer.than.any.system";
#else
const std::string kLongNameAsKept = "com.tolvane.aud";
#endif

TEST(ThreadName, NamesTheCallingThread) {
  EXPECT_EQ(nameAfterRunning([] { nameCurrentThread("tap.test"); }), "tap.test");
}

// Linux refuses a name longer than it keeps; cut first, the thread still gets one.
TEST(ThreadName, CutsALongNameToWhatTheSystemKeeps) {
  EXPECT_EQ(nameAfterRunning([] { nameCurrentThread(kLongName); }), kLongNameAsKept);
}

TEST(ThreadName, LeavesOtherThreadsAlone) {
  const std::string before = currentThreadName();
  ASSERT_NE(before, "tap.other");
  EXPECT_EQ(nameAfterRunning([] { nameCurrentThread("tap.other"); }), "tap.other");
  EXPECT_EQ(currentThreadName(), before);
}

TEST(SerialQueue, WorkerIsNamedAfterTheQueue) {
#if defined(__APPLE__)
  GTEST_SKIP() << "on macOS the queue is a dispatch queue: its tasks run on the system's shared "
                  "worker threads, which a debugger shows under the queue's label instead";
#endif
  SerialQueue queue(kLongName);
  Completion<std::string> workerName;
  queue.async([&workerName] { workerName.resume(currentThreadName()); });
  EXPECT_EQ(workerName.await(), kLongNameAsKept);
}

}  // namespace
