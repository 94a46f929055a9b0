// The sample-level edits the clock asks for: cuts in every layout, silence in every sample
// type, and slips that land where the signal is quietest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/timeline_edits.h"
#include "platform/audio_format.h"

namespace {

// Frame f of channel c holds 100 f + c, so any frame or channel out of place shows.
std::unique_ptr<PcmBuffer> numbered(bool interleaved, std::uint32_t frames) {
  const AudioFormat format(SampleType::kFloat32, 48000.0, 2, interleaved);
  std::unique_ptr<PcmBuffer> buffer = PcmBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  auto& views = buffer->mutableAudioBufferList().buffers;
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < 2; ++c) {
      float* at = interleaved ? static_cast<float*>(views[0].data) + f * 2 + c : static_cast<float*>(views[c].data) + f;
      *at = static_cast<float>(100 * f + c);
    }
  }
  return buffer;
}

float sampleAt(PcmBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
  auto& views = buffer.mutableAudioBufferList().buffers;
  if (buffer.format().isInterleaved()) return static_cast<const float*>(views[0].data)[frame * 2 + channel];
  return static_cast<const float*>(views[channel].data)[frame];
}

TEST(CutLeadingFrames, KeepsTheRestInOrderInEveryLayout) {
  for (bool interleaved : {true, false}) {
    for (std::uint32_t cut : {0u, 1u, 7u, 9u, 10u, 25u}) {
      std::unique_ptr<PcmBuffer> buffer = numbered(interleaved, 10);
      cutLeadingFrames(*buffer, cut);
      const std::uint32_t left = cut >= 10 ? 0 : 10 - cut;
      ASSERT_EQ(buffer->frameLength(), left) << "cut " << cut;
      for (std::uint32_t f = 0; f < left; ++f) {
        for (std::uint32_t c = 0; c < 2; ++c) {
          EXPECT_EQ(sampleAt(*buffer, f, c), static_cast<float>(100 * (f + cut) + c))
              << (interleaved ? "interleaved" : "planar") << " cut " << cut << " frame " << f;
        }
      }
    }
  }
}

TEST(FillWithSilence, EveryFrameOfEveryTypeIsZero) {
  for (SampleType type : {SampleType::kFloat32, SampleType::kInt16, SampleType::kInt32, SampleType::kFloat64}) {
    const AudioFormat format(type, 44100.0, 3, false);
    std::unique_ptr<PcmBuffer> buffer = PcmBuffer::make(format, 64);
    buffer->setFrameLength(64);
    for (auto& view : buffer->mutableAudioBufferList().buffers) std::memset(view.data, 0x5A, view.dataByteSize);
    buffer->setFrameLength(5);  // silence must cover all it can hold, not only the valid frames
    fillWithSilence(*buffer);
    ASSERT_EQ(buffer->frameLength(), 64u);
    for (auto& view : buffer->mutableAudioBufferList().buffers) {
      const auto* bytes = static_cast<const unsigned char*>(view.data);
      for (std::uint32_t i = 0; i < view.dataByteSize; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
  }
}

struct SlipCase {
  const char* what;
  std::vector<std::int16_t> samples;
  std::uint32_t capacity;
  int direction;
  bool done;
  std::vector<std::int16_t> expected;
};

TEST(SlipOneSample, LandsWhereTheSignalIsQuietest) {
  const std::vector<SlipCase> cases = {
      {"drop at the quiet middle", {900, 800, 3, -2, 1, 700, 900}, 16, -1, true, {900, 800, 3, 1, 700, 900}},
      {"repeat at the quiet middle", {900, 800, 3, -2, 1, 700, 900}, 16, 1, true, {900, 800, 3, -2, -2, 1, 700, 900}},
      {"never the first or last sample", {0, 500, 600, 0}, 16, -1, true, {0, 600, 0}},
      {"a repeat without room is refused", {1, 2, 3, 4}, 4, 1, false, {1, 2, 3, 4}},
      {"a block under three samples is refused", {0, 0}, 16, -1, false, {0, 0}},
      {"no direction, no change", {5, 0, 5}, 16, 0, false, {5, 0, 5}},
  };
  for (const SlipCase& c : cases) {
    std::vector<std::int16_t> samples = c.samples;
    samples.resize(c.capacity);
    auto length = static_cast<std::uint32_t>(c.samples.size());
    EXPECT_EQ(slipOneSample(samples.data(), length, c.capacity, c.direction), c.done) << c.what;
    samples.resize(length);
    EXPECT_EQ(samples, c.expected) << c.what;
  }
}

}  // namespace
