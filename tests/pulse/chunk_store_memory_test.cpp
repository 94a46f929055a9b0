// A chunk that arrives when memory has run out: it is dropped and counted, and nothing is
// thrown, since the caller is a libpulse callback with C frames above it. This binary
// replaces the allocator so that it can make allocations fail on demand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/audio_format.h"
#include "platform/pulse/streams/chunk_backlog.h"
#include "tests/pulse/failing_allocator.h"

namespace pulse {
namespace {

struct LayoutCase {
  const char* name;
  bool interleaved;
  std::int64_t frames;
};

class ChunkStoreWithoutMemory : public testing::TestWithParam<LayoutCase> {};

TEST_P(ChunkStoreWithoutMemory, DropsAndCountsTheChunkThenStoresTheNext) {
  const LayoutCase c = GetParam();
  const StreamDescription description = AudioFormat(SampleType::kFloat32, 48000, 2, c.interleaved).streamDescription();
  std::vector<float> samples(static_cast<std::size_t>(c.frames) * 2, 0.25f);
  samples[0] = 0.5f;
  const std::size_t bytes = samples.size() * sizeof(float);
  ChunkBacklog backlog(48000);

  bool drainAsked = true;
  {
    failing_allocator::Failing failing;
    drainAsked = backlog.pushCopy(description, samples.data(), bytes);
  }
  EXPECT_FALSE(drainAsked) << "nothing was stored, so there is nothing to drain";
  EXPECT_EQ(backlog.droppedFrames(), c.frames);
  EXPECT_EQ(backlog.waitingFrames(), 0);
  EXPECT_EQ(backlog.pop(), nullptr);

  // Memory is back: the next chunk goes through whole.
  EXPECT_TRUE(backlog.pushCopy(description, samples.data(), bytes));
  const ChunkBacklog::Chunk stored = backlog.pop();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->numSamples(), c.frames);
  EXPECT_EQ(backlog.droppedFrames(), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChunkStoreWithoutMemory,
                         testing::Values(LayoutCase{"Interleaved", true, 480}, LayoutCase{"Planar", false, 441}),
                         [](const testing::TestParamInfo<LayoutCase>& param) { return std::string(param.param.name); });

TEST(ChunkStoreWithoutMemory, AnUnscheduledDrainIsAskedForAgain) {
  const StreamDescription description = AudioFormat(SampleType::kFloat32, 48000, 2, true).streamDescription();
  const float frame[2] = {0.1f, 0.2f};
  ChunkBacklog backlog(48000);
  ASSERT_TRUE(backlog.pushCopy(description, frame, sizeof frame));
  // The queue could not take the drain: without this, the backlog would wait for it forever.
  backlog.drainNotScheduled();
  EXPECT_TRUE(backlog.pushCopy(description, frame, sizeof frame));
  EXPECT_NE(backlog.pop(), nullptr);
  EXPECT_NE(backlog.pop(), nullptr);
  EXPECT_EQ(backlog.pop(), nullptr);
}

}  // namespace
}  // namespace pulse
