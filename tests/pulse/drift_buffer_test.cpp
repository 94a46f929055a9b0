// A secondary source's buffer on its own, driven chunk by chunk: priming, the pacer's
// samples left bit-exact, running dry and coming back, a burst trimmed, memory bounded.
// The drift itself, on scripted clocks over an hour, is in sink_mixer_test.cpp.
#include "platform/pulse/drift_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace pulse {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kChunk = 480;  // 10 ms
const double kTargetFrames = DriftBuffer::kTargetFillSeconds * kRate;
const double kFadeFrames = DriftBuffer::kFadeSeconds * kRate;
const double kStartOvershootFrames = DriftBuffer::kPrimeOvershootSeconds * kRate;

// A buffer fed and drawn in whole chunks, as the tests script it.
struct Rig {
  explicit Rig(std::uint32_t channelCount = 2) : channels(channelCount), buffer(DriftBuffer::make(channels, kRate)) {}
  // `frames` frames with every sample of channel c at level(c).
  void push(std::size_t frames, float level = 0.5f) {
    std::vector<float> in(frames * channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = level * static_cast<float>(1 + i % channels);
    buffer->push(in.data(), frames);
  }
  // The buffer's contribution to a chunk of `pacer` samples.
  std::vector<float> mix(std::size_t frames = kChunk, float pacer = 0.0f) {
    std::vector<float> out(frames * channels, pacer);
    buffer->addInto(out.data(), frames);
    return out;
  }
  // `chunks` 10 ms chunks in, and as many out, in turn, as two devices on one clock; the
  // last chunk out.
  std::vector<float> steady(int chunks, float level = 0.5f) {
    std::vector<float> out;
    for (int chunk = 0; chunk < chunks; ++chunk) {
      push(kChunk, level);
      out = mix();
    }
    return out;
  }
  std::uint32_t channels;
  std::unique_ptr<DriftBuffer> buffer;
};

// The largest change from one frame to the next on channel 0: a click is a jump.
float largestStep(const std::vector<float>& frames, std::uint32_t channels, float before) {
  float largest = 0.0f;
  for (std::size_t i = 0; i < frames.size(); i += channels) {
    largest = std::max(largest, std::fabs(frames[i] - before));
    before = frames[i];
  }
  return largest;
}

TEST(DriftBuffer, IsNotMadeForWhatItCannotServe) {
  struct Case { std::uint32_t channels; double rateHz; bool made; };
  const Case cases[] = {{2, 48000.0, true},  {1, 44100.0, true}, {DriftBuffer::kMaxChannels, 48000.0, true},
                        {0, 48000.0, false}, {DriftBuffer::kMaxChannels + 1, 48000.0, false},
                        {2, 0.0, false},     {2, -48000.0, false}, {2, std::nan(""), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DriftBuffer::make(c.channels, c.rateHz) != nullptr, c.made) << c.channels << " ch " << c.rateHz << " Hz";
  }
}

TEST(DriftBuffer, IsHeardOnlyOnceItHoldsItsTargetBeyondTheChunkDrawn) {
  // Pacer chunks of several sizes; the source delivers 10 ms at a time, one chunk per
  // pacer chunk, and nothing is consumed while it primes.
  for (std::size_t pacerChunk : {std::size_t{256}, kChunk, std::size_t{1024}}) {
    Rig rig;
    std::size_t held = 0;
    for (int step = 0; step < 20; ++step) {
      rig.push(kChunk);
      held += kChunk;
      const std::vector<float> out = rig.mix(pacerChunk);
      const bool added = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
      const bool primed = static_cast<double>(held) >= kTargetFrames + static_cast<double>(pacerChunk);
      ASSERT_EQ(added, primed) << "pacer chunk " << pacerChunk << ", " << held << " frames delivered";
      if (primed) break;
    }
    EXPECT_TRUE(rig.buffer->heard());
  }
}

TEST(DriftBuffer, LeavesThePacersSamplesBitExactWhereItHasNothingToAdd) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pacerValues[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 1.0f, -1.0f, 0.3f, nan,
                               std::numeric_limits<float>::infinity()};
  // While priming, and while running on a source of exact zeros of either sign.
  for (float sourceLevel : {0.0f, -0.0f}) {
    Rig rig;
    for (int step = 0; step < 50; ++step) {
      rig.push(kChunk, sourceLevel);
      for (float pacer : pacerValues) {
        for (float v : rig.mix(kChunk / 10, pacer)) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(pacer)) << "step " << step;
        }
      }
    }
    EXPECT_TRUE(rig.buffer->heard());  // the zeros were mixed, not skipped by priming
  }
}

TEST(DriftBuffer, KeepsEachChannelsLevel) {
  // 1 and 2 channels have paths of their own; 3 takes the general one.
  for (std::uint32_t channels : {1u, 2u, 3u}) {
    Rig rig(channels);
    const std::vector<float> out = rig.steady(100, 0.125f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], 0.125f * static_cast<float>(1 + i % channels), 1e-6f) << channels << " channels";
    }
  }
}

TEST(DriftBuffer, RunningDryFadesOutAndPrimesAgainWhenAudioReturns) {
  Rig rig;
  std::vector<float> out = rig.steady(100);
  // The device stops: the cushion is played out, then the level falls no faster than the
  // fade allows (a straight fade over kFadeSeconds), down to silence.
  const float fullLevel = out[0];
  float previous = out[out.size() - 2];
  for (int step = 0; step < 10; ++step) {
    out = rig.mix();
    EXPECT_LE(largestStep(out, 2, previous), fullLevel / kFadeFrames * 1.001) << "step " << step;
    previous = out[out.size() - 2];
  }
  EXPECT_EQ(previous, 0.0f);
  EXPECT_EQ(rig.buffer->dryOuts(), 1u);
  EXPECT_FALSE(rig.buffer->heard());
  // The device resumes: heard again, fading in, back at full level.
  out = rig.steady(100);
  EXPECT_TRUE(rig.buffer->heard());
  EXPECT_NEAR(out[0], fullLevel, 1e-6f);
  EXPECT_EQ(rig.buffer->dryOuts(), 1u);
}

TEST(DriftBuffer, ABurstIsCutBackToTheTargetWithoutAClick) {
  Rig rig;
  std::vector<float> out = rig.steady(100);
  const float fullLevel = out[0];
  rig.push(10 * kChunk);  // 100 ms at once, as after a stall upstream
  out = rig.mix();
  EXPECT_EQ(rig.buffer->trims(), 1u);
  EXPECT_NEAR(rig.buffer->fillFrames(), kTargetFrames, 1.0);
  EXPECT_LE(largestStep(out, 2, fullLevel), fullLevel / kFadeFrames * 1.001);
  EXPECT_EQ(out[out.size() - 2], 0.0f);  // faded out at the cut...
  out = rig.steady(10);
  EXPECT_NEAR(out[0], fullLevel, 1e-6f);  // ...and back in after it
  EXPECT_EQ(rig.buffer->dryOuts(), 0u);
}

TEST(DriftBuffer, ABurstWhilePrimingStartsAtTheTarget) {
  Rig rig;
  rig.push(30 * kChunk);  // a stalled source's backlog, all at once
  rig.mix();
  EXPECT_TRUE(rig.buffer->heard());
  EXPECT_GE(rig.buffer->fillFrames(), kTargetFrames);
  EXPECT_LE(rig.buffer->fillFrames(), kTargetFrames + kStartOvershootFrames);
}

TEST(DriftBuffer, HoldsNoMoreThanItsStoreWhateverArrives) {
  const double storeFrames = DriftBuffer::kStoreSeconds * kRate;
  Rig rig;
  for (int step = 0; step < 1000; ++step) {  // 10 s with no pacer chunk at all
    rig.push(kChunk);
    ASSERT_LE(rig.buffer->fillFrames(), storeFrames);
  }
  rig.push(static_cast<std::size_t>(3 * storeFrames));  // one chunk larger than the store
  EXPECT_LE(rig.buffer->fillFrames(), storeFrames);
  rig.mix();
  EXPECT_GE(rig.buffer->fillFrames(), kTargetFrames);
  EXPECT_LE(rig.buffer->fillFrames(), kTargetFrames + kStartOvershootFrames);
}

}  // namespace
}  // namespace pulse
