// The write loop behind every status line and PCM block: all bytes, in order, whatever the
// kernel accepts per call.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_handle.h"

namespace {

// A kernel that takes at most a few bytes per call and is interrupted now and then,
// following a fixed script of per-call behaviour.
struct StingyKernel {
  std::string received;
  std::vector<int> script;  // > 0: accept up to n bytes; 0: EINTR; < 0: fail with -n
  std::size_t calls = 0;
};
StingyKernel* kernel = nullptr;

ssize_t stingyWrite(int, const void* data, std::size_t bytes) {
  const int step = kernel->script[kernel->calls++ % kernel->script.size()];
  if (step == 0) {
    errno = EINTR;
    return -1;
  }
  if (step < 0) {
    errno = -step;
    return -1;
  }
  const std::size_t taken = std::min<std::size_t>(bytes, static_cast<std::size_t>(step));
  kernel->received.append(static_cast<const char*>(data), taken);
  return static_cast<ssize_t>(taken);
}

TEST(WriteAll, SurvivesPartialWritesAndInterruptions) {
  std::string payload;
  for (int i = 0; i < 10007; ++i) payload.push_back(static_cast<char>(i * 31 + 7));
  StingyKernel stingy{{}, {1, 3, 0, 2, 0, 0, 7, 4096}};
  kernel = &stingy;
  EXPECT_EQ(writeAll(1, payload.data(), payload.size(), &stingyWrite), payload.size());
  EXPECT_EQ(stingy.received, payload);
}

TEST(WriteAll, StopsAtAHardError) {
  StingyKernel failing{{}, {2, -EPIPE}};
  kernel = &failing;
  EXPECT_EQ(writeAll(1, "abcdef", 6, &stingyWrite), 2u);
  EXPECT_EQ(failing.received, "ab");
  EXPECT_EQ(failing.calls, 2u) << "a descriptor that failed must not be retried";
}

}  // namespace
