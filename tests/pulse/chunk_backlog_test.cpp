// The bounded backlog between the sound-server thread and the capture queue.
#include "platform/pulse/streams/chunk_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <vector>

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
  PcmBufferList list;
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

bool isSilence(const SampleBuffer& buffer) {
  std::vector<std::byte> bytes(static_cast<std::size_t>(buffer.numSamples()) * 8, std::byte{1});
  PcmBufferList list;
  list.buffers.push_back(AudioBufferView{2, static_cast<std::uint32_t>(bytes.size()), bytes.data()});
  EXPECT_EQ(buffer.copyPcmInto(0, static_cast<std::int32_t>(buffer.numSamples()), list), 0);
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Pops everything: the frames of silence that come before the first audio, and the
// markers of the audio, in order.
struct Drained {
  std::int64_t silenceFrames = 0;
  std::vector<float> markers;
};
Drained drain(ChunkBacklog& backlog) {
  Drained drained;
  while (ChunkBacklog::Chunk chunk = backlog.pop()) {
    if (isSilence(*chunk)) {
      EXPECT_TRUE(drained.markers.empty()) << "silence after audio";
      drained.silenceFrames += chunk->numSamples();
    } else {
      drained.markers.push_back(markerOf(*chunk));
    }
  }
  return drained;
}

TEST(ChunkBacklog, DropsTheOldestBeyondItsCapacityAndPutsSilenceOfItsLengthInItsPlace) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> frames;  // pushed in this order, marked 1, 2, ...
    std::int64_t silenceFrames;
    std::vector<float> markers;
  };
  const Case cases[] = {
      {"25 small buffers", std::vector<std::int64_t>(25, 10), 150, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
      {"one buffer larger than the capacity is kept", {40, 400}, 40, {2}},
      {"buffers of several sizes", {30, 50, 70, 20}, 80, {3, 4}},
  };
  for (const Case& c : cases) {
    ChunkBacklog backlog(100);
    std::int64_t pushed = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      backlog.push(bufferOf(c.frames[i], float(i + 1)));
      pushed += c.frames[i];
    }
    EXPECT_EQ(backlog.droppedFrames() + backlog.waitingFrames(), pushed) << c.name;  // every frame accounted for
    EXPECT_EQ(backlog.droppedFrames(), c.silenceFrames) << c.name;
    EXPECT_EQ(backlog.owedSilenceFrames(), c.silenceFrames) << c.name;
    const Drained drained = drain(backlog);
    EXPECT_EQ(drained.silenceFrames, c.silenceFrames) << c.name;
    EXPECT_EQ(drained.markers, c.markers) << c.name;  // the newest, in order, after the silence
    EXPECT_EQ(backlog.owedSilenceFrames(), 0) << c.name;
  }
}

TEST(ChunkBacklog, ALongStallOwesItsSilenceAsACount) {
  // An hour of 20 ms buffers with no reader, 10 s kept: what comes out when the reader
  // resumes is the hour, whole, in pieces no larger than a buffer.
  constexpr std::int64_t kFrames = 960, kKept = 500 * kFrames, kPushed = 180000;
  ChunkBacklog backlog(kKept);
  for (std::int64_t i = 0; i < kPushed; ++i) backlog.push(bufferOf(kFrames, float(i + 1)));
  EXPECT_EQ(backlog.waitingFrames(), kKept);
  EXPECT_EQ(backlog.owedSilenceFrames(), kPushed * kFrames - kKept);
  std::int64_t total = 0, largestPiece = 0;
  while (ChunkBacklog::Chunk chunk = backlog.pop()) {
    total += chunk->numSamples();
    largestPiece = std::max(largestPiece, chunk->numSamples());
  }
  EXPECT_EQ(total, kPushed * kFrames);
  EXPECT_EQ(largestPiece, kFrames);
}

// The sample clock places audio by the time each chunk carries: a chunk keeps its own,
// a reused one carries none of the chunk before it, and the silence owed for dropped audio
// carries none (it only follows what went before, so the next chunk's time stands).
TEST(ChunkBacklog, EachChunkCarriesItsOwnCaptureTimeAndSilenceNone) {
  const StreamDescription description = AudioFormat(SampleType::kFloat32, 48000, 2, true).streamDescription();
  const std::vector<float> samples(960 * 2, 0.25f);
  const auto at = [](int ms) { return MonotonicClock::duration(std::chrono::milliseconds(ms)); };
  ChunkBacklog backlog(2 * 960);
  for (int i = 0; i < 5; ++i) {
    const std::optional<MonotonicClock::duration> time =
        i == 3 ? std::nullopt : std::optional(at(1000 + 20 * i));
    backlog.pushCopy(description, samples.data(), samples.size() * sizeof(float), {}, time);
  }
  // Three dropped for room: their silence first, undated, then the two kept with theirs.
  std::vector<std::optional<MonotonicTime>> times;
  while (ChunkBacklog::Chunk chunk = backlog.pop()) times.push_back(chunk->captureTime());
  ASSERT_EQ(times.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(times[i].has_value()) << "silence piece " << i;
  EXPECT_FALSE(times[3].has_value()) << "the undated chunk took a time";
  ASSERT_TRUE(times[4].has_value());
  EXPECT_EQ(times[4]->time_since_epoch(), at(1080));
  // Reused for an undated chunk, a buffer forgets the time it carried.
  backlog.pushCopy(description, samples.data(), samples.size() * sizeof(float));
  ChunkBacklog::Chunk reused = backlog.pop();
  ASSERT_NE(reused, nullptr);
  EXPECT_FALSE(reused->captureTime().has_value());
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
    PcmBufferList list;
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
