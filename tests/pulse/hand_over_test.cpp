// The hand-over from a mixed-in source to the pacer recording the same device: the source's
// unheard frames before the pacer's first chunk go out first, what was heard of the chunk
// already is skipped, so the device's audio goes on with nothing lost and nothing repeated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/pulse/sink_mixer.h"

namespace pulse_test {
namespace {

constexpr std::uint32_t kHandOverChannels = 2;
constexpr double kHandOverRateHz = 48000.0;
constexpr std::size_t kChunkFrames = 960;  // a 20 ms fragment

// The device's audio, frame by frame: speech-like (no period) or a steady 1 kHz tone,
// which repeats every 48 frames and so lines up in many places.
enum class Signal { kNoise, kTone, kSilence };
std::vector<float> deviceAudio(Signal signal, std::size_t frames) {
  std::vector<float> audio(frames * kHandOverChannels);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double toneAt = 2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(i / kHandOverChannels) / kHandOverRateHz;
    audio[i] = signal == Signal::kNoise  ? static_cast<float>(state >> 8) / 16777216.0f - 0.5f
               : signal == Signal::kTone ? static_cast<float>(0.5 * std::sin(toneAt))
                                         : 0.0f;
  }
  return audio;
}

struct HandOverCase {
  const char* name;
  Signal signal;
  // Where the pacer's first chunk starts, from the first device frame not yet heard.
  std::ptrdiff_t chunkStartFromUnheard;
  std::size_t expectedLead;
  std::size_t expectedSkip;
  std::size_t startPadding = 0;  // exact zeros the new stream sends before the device's audio
  bool mayWait = false;
  bool expectWaiting = false;
};

class HandOverTest : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOverTest, GoesOnWithNothingLostOrRepeated) {
  const HandOverCase& c = GetParam();
  const std::vector<float> audio = deviceAudio(c.signal, 48000);
  pulse::SinkMixer mixer(kHandOverChannels, kHandOverRateHz);
  mixer.addSource(1);
  // 0.5 s of the source mixed into the old pacer's chunks: it primes, is heard, and holds
  // its cushion.
  std::vector<float> pacer(kChunkFrames * kHandOverChannels);
  std::size_t pushed = 0;
  for (int chunk = 0; chunk < 25; ++chunk) {
    mixer.sourceAudio(1, audio.data() + pushed * kHandOverChannels, kChunkFrames);
    pushed += kChunkFrames;
    std::fill(pacer.begin(), pacer.end(), 0.0f);
    mixer.mixInto(pacer.data(), kChunkFrames);
  }
  // The next output falls at or just after this frame (the fill counts from the fraction).
  const auto unheard = static_cast<std::ptrdiff_t>(pushed) -
                       static_cast<std::ptrdiff_t>(std::ceil(mixer.source(1)->fillFrames() - 1e-9));
  const std::size_t held = pushed - static_cast<std::size_t>(unheard);
  ASSERT_GT(held, 0u);

  const std::size_t chunkStart = static_cast<std::size_t>(unheard + c.chunkStartFromUnheard);
  std::vector<float> chunk(audio.begin() + static_cast<std::ptrdiff_t>(chunkStart * kHandOverChannels),
                           audio.begin() + static_cast<std::ptrdiff_t>((chunkStart + kChunkFrames) * kHandOverChannels));
  std::fill(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(c.startPadding * kHandOverChannels), 0.0f);
  std::vector<float> lead(48000 * kHandOverChannels, 7.0f);
  const pulse::SinkMixer::HandOver splice =
      mixer.handOver(1, chunk.data(), kChunkFrames, lead.data(), 48000, c.mayWait);
  EXPECT_EQ(splice.waiting, c.expectWaiting);
  if (c.expectWaiting) {
    EXPECT_NE(mixer.source(1), nullptr) << "a source waited for must stay";
    return;
  }
  const bool linesUp = c.signal != Signal::kSilence && c.startPadding < kChunkFrames;
  const std::size_t expectedLead = linesUp ? c.expectedLead : held;
  EXPECT_EQ(splice.leadFrames, expectedLead);
  EXPECT_EQ(splice.skipFrames, c.expectedSkip);
  // The lead is the device's own frames from the first unheard one, bit for bit.
  EXPECT_EQ(std::memcmp(lead.data(), audio.data() + static_cast<std::size_t>(unheard) * kHandOverChannels,
                        splice.leadFrames * kHandOverChannels * sizeof(float)),
            0);
  EXPECT_EQ(mixer.source(1), nullptr) << "the source must leave the mix";
}

INSTANTIATE_TEST_SUITE_P(
    Splices, HandOverTest,
    testing::Values(
        // The chunk begins after the unheard part, inside what is held: that part goes first.
        HandOverCase{"ChunkBeginsAfterTheUnheard", Signal::kNoise, 300, 300, 0},
        // The chunk begins where the unheard part begins: nothing to add, nothing to skip.
        HandOverCase{"ChunkBeginsAtTheUnheard", Signal::kNoise, 0, 0, 0},
        // Part of the chunk was heard through the mix already: skipped.
        HandOverCase{"ChunkBeganBeforeTheUnheard", Signal::kNoise, -200, 0, 200},
        // A steady tone lines up every period; the place where the chunk ends with the
        // newest frame held is taken.
        HandOverCase{"SteadyToneEndingWithTheNewest", Signal::kTone, 1152 - 960, 1152 - 960, 0},
        // Silence lines up nowhere: all that was held goes out, nothing is skipped.
        HandOverCase{"SilenceLetsAllHeldGoOut", Signal::kSilence, 0, 0, 0},
        // A new stream's leading zeros are its own start, not the device's: skipped, and the
        // source's frames up to the first sound go first.
        HandOverCase{"StartPaddingIsSkipped", Signal::kNoise, 300, 300 + 62, 62, 62},
        // A chunk of nothing but zeros while the source still has sound to give: wait for the
        // next, keeping the source; when it may not wait, all the source held goes out.
        HandOverCase{"AChunkOfStartZerosIsWaitedOut", Signal::kNoise, 300, 0, 0, kChunkFrames, true, true},
        HandOverCase{"ZerosNotWaitedOutLetAllHeldGoOut", Signal::kNoise, 300, 0, 0, kChunkFrames, false, false}),
    [](const testing::TestParamInfo<HandOverCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pulse_test
