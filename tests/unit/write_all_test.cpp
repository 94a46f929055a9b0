// The write loop behind every status line and PCM block: all bytes, in order, whatever the
// kernel accepts per call; and when the kernel refuses for good, how far it got and why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "protocol/write_all.h"

namespace {

// A script step for a write that returns 0 without an error.
constexpr int kAcceptsNothing = std::numeric_limits<int>::min();

// A kernel that takes at most a few bytes per call and is interrupted now and then,
// following a fixed script of per-call behaviour.
struct StingyKernel {
  std::string received;
  std::vector<int> script;  // > 0: accept up to n bytes; 0: EINTR; < 0: fail with -n;
                            // kAcceptsNothing: return 0
  std::size_t calls = 0;
  // Cleared by an EAGAIN, set again by the wait: a write while it is clear means the loop
  // spun on a full descriptor instead of waiting for room.
  bool writable = true;
  std::size_t writesWhileFull = 0;
  std::size_t waits = 0;
  int waitError = 0;  // what the wait returns
};
StingyKernel* kernel = nullptr;

ssize_t stingyWrite(int, const void* data, std::size_t bytes) {
  if (!kernel->writable) ++kernel->writesWhileFull;
  const int step = kernel->script[kernel->calls++ % kernel->script.size()];
  if (step == kAcceptsNothing) return 0;
  if (step == 0) {
    errno = EINTR;
    return -1;
  }
  if (step < 0) {
    if (-step == EAGAIN) kernel->writable = false;
    errno = -step;
    return -1;
  }
  const std::size_t taken = std::min<std::size_t>(bytes, static_cast<std::size_t>(step));
  kernel->received.append(static_cast<const char*>(data), taken);
  return static_cast<ssize_t>(taken);
}

int stingyWait(int) {
  ++kernel->waits;
  kernel->writable = true;
  return kernel->waitError;
}

TEST(WriteAll, SurvivesPartialWritesAndInterruptions) {
  std::string payload;
  for (int i = 0; i < 10007; ++i) payload.push_back(static_cast<char>(i * 31 + 7));
  StingyKernel stingy{{}, {1, 3, 0, 2, 0, 0, 7, 4096}};
  kernel = &stingy;
  const WriteOutcome outcome = writeAll(1, payload.data(), payload.size(), &stingyWrite, &stingyWait);
  EXPECT_EQ(outcome.bytesAccepted, payload.size());
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(stingy.received, payload);
}

TEST(WriteAll, StopsAtAHardError) {
  StingyKernel failing{{}, {2, -EPIPE}};
  kernel = &failing;
  const WriteOutcome outcome = writeAll(1, "abcdef", 6, &stingyWrite, &stingyWait);
  EXPECT_EQ(outcome.bytesAccepted, 2u);
  EXPECT_EQ(outcome.error, EPIPE);
  EXPECT_EQ(failing.received, "ab");
  EXPECT_EQ(failing.calls, 2u) << "a descriptor that failed must not be retried";
}

struct WriteLoopCase {
  const char* name;
  std::vector<int> script;  // as StingyKernel::script, run once (the payload outlasts it)
  int waitError;
  std::size_t accepted;  // bytes that reach the kernel, in order
  int error;             // what the outcome reports
  std::size_t waits;     // times the loop slept for room
};

// A 40-byte payload against kernels that misbehave in each way a descriptor can.
const WriteLoopCase kWriteLoopCases[] = {
    {"reader gone after a partial write", {5, 3, -EPIPE}, 0, 8, EPIPE, 0},
    {"device error", {16, -EIO}, 0, 16, EIO, 0},
    {"disk full at once", {-ENOSPC}, 0, 0, ENOSPC, 0},
    {"descriptor closed", {-EBADF}, 0, 0, EBADF, 0},
    {"accepts nothing and names no error", {7, 1, kAcceptsNothing}, 0, 8, EIO, 0},
    {"interrupted before every write", {0, 10, 0, 0, 10, 0, 20}, 0, 40, 0, 0},
    {"full, then room", {-EAGAIN, 40}, 0, 40, 0, 1},
    {"full again between partial writes", {6, -EAGAIN, -EAGAIN, 4, 0, -EAGAIN, 30}, 0, 40, 0, 3},
    {"full, and the wait fails", {12, -EAGAIN}, ENOMEM, 12, ENOMEM, 1},
};

TEST(WriteAll, EndsEachWayADescriptorCanMisbehave) {
  std::string payload;
  for (int i = 0; i < 40; ++i) payload.push_back(static_cast<char>('A' + i % 26 + i / 26));
  for (const WriteLoopCase& c : kWriteLoopCases) {
    StingyKernel scripted{{}, c.script};
    scripted.waitError = c.waitError;
    kernel = &scripted;
    const WriteOutcome outcome = writeAll(1, payload.data(), payload.size(), &stingyWrite, &stingyWait);
    EXPECT_EQ(outcome.bytesAccepted, c.accepted) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name << ": " << std::strerror(outcome.error);
    EXPECT_EQ(scripted.received, payload.substr(0, c.accepted)) << c.name;
    EXPECT_EQ(scripted.waits, c.waits) << c.name;
    EXPECT_EQ(scripted.writesWhileFull, 0u) << c.name << ": wrote to a full descriptor without waiting";
    EXPECT_LE(scripted.calls, c.script.size()) << c.name << ": went on writing after the script's end";
  }
}

}  // namespace
