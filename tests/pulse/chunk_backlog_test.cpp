// The bounded backlog between the sound-server thread and the capture queue.
#include "platform/pulse/chunk_backlog.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/audio_format.h"

namespace pulse {
namespace {

// A float stereo buffer of `frames` frames whose first sample is `marker`.
std::unique_ptr<PcmSampleBuffer> bufferOf(std::int64_t frames, float marker) {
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

// Chunks come back to the backlog once handled and carry later audio: each reuse must
// carry exactly its own bytes and layout, whatever the chunk carried before.
TEST(ChunkBacklog, ReusedChunksCarryOnlyTheirOwnAudio) {
  struct Copy {
    bool interleaved;
    std::int64_t frames;
    float marker;
  };
  const Copy copies[] = {{true, 480, 1}, {true, 960, 2}, {false, 441, 3}, {true, 10, 4}, {false, 1000, 5}};
  ChunkBacklog backlog(48000);
  for (const Copy& copy : copies) {
    const StreamDescription description =
        AudioFormat(SampleType::kFloat32, 48000, 2, copy.interleaved).streamDescription();
    std::vector<float> samples(static_cast<std::size_t>(copy.frames) * 2, -0.5f);
    samples[0] = copy.marker;
    samples.back() = copy.marker;
    ASSERT_TRUE(backlog.pushCopy(description, samples.data(), samples.size() * sizeof(float)));
    ChunkBacklog::Chunk chunk = backlog.pop();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->numSamples(), copy.frames);
    ASSERT_TRUE(chunk->formatDescription()->streamDescription().has_value());
    EXPECT_EQ(*chunk->formatDescription()->streamDescription(), description);
    std::vector<float> out(samples.size(), 99.0f);
    AudioBufferList list;
    const std::uint32_t planes = copy.interleaved ? 1 : 2;
    const std::size_t planeFloats = out.size() / planes;
    for (std::uint32_t p = 0; p < planes; ++p) {
      list.buffers.push_back(AudioBufferView{copy.interleaved ? 2u : 1u,
                                             static_cast<std::uint32_t>(planeFloats * sizeof(float)),
                                             out.data() + p * planeFloats});
    }
    ASSERT_EQ(chunk->copyPcmInto(0, static_cast<std::int32_t>(copy.frames), list), 0);
    EXPECT_EQ(out, samples) << "chunk " << copy.marker;
    EXPECT_EQ(backlog.pop(), nullptr);
  }
}

}  // namespace
}  // namespace pulse
