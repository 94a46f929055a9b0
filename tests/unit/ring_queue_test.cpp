// The queue under the serial queue's tasks and the capture backlog: order must survive the
// array wrapping round and growing while wrapped.
#include "platform/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace {

TEST(RingQueue, KeepsFirstInFirstOutThroughWrapsAndGrowth) {
  RingQueue<std::unique_ptr<int>> ring;
  std::deque<int> expected;
  std::mt19937 random(7);
  int next = 0;
  // Bursts of pushes and pops of random sizes: the ring wraps, and grows both while its
  // items sit at the start of the array and while they wrap past its end.
  for (int round = 0; round < 400; ++round) {
    const int pushes = static_cast<int>(random() % 40), pops = static_cast<int>(random() % 40);
    for (int i = 0; i < pushes; ++i) {
      ring.push_back(std::make_unique<int>(next));
      expected.push_back(next++);
    }
    for (int i = 0; i < pops && !expected.empty(); ++i) {
      ASSERT_FALSE(ring.empty());
      ASSERT_EQ(*ring.front(), expected.front());
      const std::unique_ptr<int> item = ring.pop_front();
      ASSERT_EQ(*item, expected.front());
      expected.pop_front();
    }
    ASSERT_EQ(ring.size(), expected.size());
  }
  while (!expected.empty()) {
    ASSERT_EQ(*ring.pop_front(), expected.front());
    expected.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

}  // namespace
