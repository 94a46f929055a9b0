// The bounded backlog between the sound-server thread and the capture queue.
#include "platform/pulse/chunk_backlog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio_format.h"

namespace pulse {
namespace {

// A float stereo buffer of `frames` frames whose first sample is `marker`.
std::unique_ptr<const SampleBuffer> bufferOf(std::int64_t frames, float marker) {
  std::vector<std::byte> bytes(static_cast<std::size_t>(frames) * 8);
  std::memcpy(bytes.data(), &marker, sizeof marker);
  return std::make_unique<PcmSampleBuffer>(AudioFormat(SampleType::kFloat32, 48000, 2, true).streamDescription(),
                                           std::move(bytes));
}

float markerOf(const SampleBuffer& buffer) {
  std::vector<std::byte> bytes(static_cast<std::size_t>(buffer.numSamples()) * 8);
  AudioBufferList list;
  list.buffers.push_back(AudioBufferView{2, static_cast<std::uint32_t>(bytes.size()), bytes.data()});
  EXPECT_EQ(buffer.copyPcmInto(0, static_cast<std::int32_t>(buffer.numSamples()), list), 0);
  float marker = 0;
  std::memcpy(&marker, bytes.data(), sizeof marker);
  return marker;
}

TEST(ChunkBacklog, AsksForOneDrainPerBurst) {
  ChunkBacklog backlog(1000);
  EXPECT_TRUE(backlog.push(bufferOf(10, 1)));
  EXPECT_FALSE(backlog.push(bufferOf(10, 2)));  // the drain already asked for takes it too
  EXPECT_EQ(markerOf(*backlog.pop()), 1);
  EXPECT_EQ(markerOf(*backlog.pop()), 2);
  EXPECT_EQ(backlog.pop(), nullptr);            // the drain ends here...
  EXPECT_TRUE(backlog.push(bufferOf(10, 3)));   // ...so the next buffer asks for a new one
}

TEST(ChunkBacklog, DropsTheOldestBeyondItsCapacity) {
  ChunkBacklog backlog(100);
  for (int i = 0; i < 25; ++i) backlog.push(bufferOf(10, float(i)));
  EXPECT_EQ(backlog.waitingFrames(), 100);
  EXPECT_EQ(backlog.droppedFrames(), 150);
  for (int i = 15; i < 25; ++i) EXPECT_EQ(markerOf(*backlog.pop()), float(i));  // the newest, in order
  EXPECT_EQ(backlog.pop(), nullptr);
}

TEST(ChunkBacklog, KeepsABufferLargerThanItsCapacity) {
  ChunkBacklog backlog(100);
  backlog.push(bufferOf(40, 1));
  backlog.push(bufferOf(400, 2));
  EXPECT_EQ(backlog.droppedFrames(), 40);
  EXPECT_EQ(markerOf(*backlog.pop()), 2);
}

}  // namespace
}  // namespace pulse
