// The sink mixer on scripted clocks: the pacer's own audio left bit-exact wherever no
// source adds anything, several sources at once, sources that come and go, and a clock too
// far off to follow. An hour of drift is in drift_hour_test.cpp.
#include "platform/pulse/sink_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "mixer_rig.h"
#include "sine_fit.h"

namespace pulse_test {
namespace {

constexpr std::size_t kBlockFrames = 4800;  // tones are measured 0.1 s at a time

// Bursty deliveries: up to 3 ms late, chunk ends ±1 ms, one chunk in ten held back and sent
// with the next (a 20 ms burst).
DeviceScript burstySource(double ppm, unsigned seed) { return DeviceScript{ppm, 0.010, 0.003, 0.001, 0.1, seed}; }
const DeviceScript kPacer{0.0, 0.010, 0.003, 0.0, 0.0, 99};

// The pacer's own audio: every kind of float a device could send, -0.0, subnormals and a
// NaN included, and a different pattern in every chunk.
void awkwardPacer(std::uint64_t first, float* frames, std::size_t count) {
  const float specials[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 1.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
  for (std::size_t i = 0; i < count * kChannels; ++i) {
    const std::uint64_t n = first * kChannels + i;
    frames[i] = n % 3 == 0 ? specials[(n / 3) % 7] : std::sin(static_cast<float>(n) * 0.001f);
  }
}

bool sameBits(const float* a, const float* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

TEST(SinkMixer, LeavesThePacerBitExactWithNoSourceOrASourceOfZeros) {
  for (bool withSource : {false, true}) {
    MixerRig rig(kPacer, awkwardPacer);
    // A tone of amplitude 0 is exact zeros of both signs.
    if (withSource) rig.join(SourceScript{1, burstySource(300.0, 5), 1000.0, 0.0});
    std::vector<float> expected;
    std::size_t chunks = 0;
    rig.runUntil(30.0, [&](std::uint64_t first, const float* frames, std::size_t count) {
      expected.assign(count * kChannels, 0.0f);
      awkwardPacer(first, expected.data(), count);
      ASSERT_TRUE(sameBits(frames, expected.data(), expected.size())) << "frame " << first;
      ++chunks;
    });
    EXPECT_GT(chunks, 2900u);
    if (withSource) {
      EXPECT_TRUE(rig.mixer().source(1)->heard());  // the zeros were mixed, not skipped
    }
  }
}

TEST(SinkMixer, SumsSeveralSourcesEachAtItsOwnLevel) {
  // The pacer plays 700 Hz; one sink 1 kHz, 250 ppm fast; another 1.5 kHz, 200 ppm slow.
  MixerRig rig(kPacer, [](std::uint64_t first, float* frames, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      frames[i * kChannels] = 0.3f * std::sin(static_cast<float>(2.0 * std::numbers::pi * 700.0 / kRateHz *
                                                                  static_cast<double>((first + i) % 48000)));
    }
  });
  rig.join(SourceScript{1, burstySource(250.0, 1), 1000.0, 0.2});
  rig.join(SourceScript{2, burstySource(-200.0, 2), 1500.0, 0.1});
  EXPECT_EQ(rig.mixer().sourceCount(), 2u);
  std::vector<float> tail;
  rig.runUntil(150.1, [&](std::uint64_t first, const float* frames, std::size_t count) {
    const double seconds = static_cast<double>(first) / kRateHz;
    if (seconds >= 140.0 && seconds < 150.0) tail.insert(tail.end(), frames, frames + count * kChannels);
  });
  // Each tone where its clock puts it; a level within 0.1 dB of what was played.
  const std::vector<double> frequencies = {700.0, 1000.0 * (1 + 250e-6), 1500.0 * (1 - 200e-6)};
  const double played[] = {0.3, 0.2, 0.1};
  for (std::size_t at = 0; at + kBlockFrames * kChannels <= tail.size(); at += kBlockFrames * kChannels) {
    const std::vector<double> levels = toneAmplitudes(tail.data() + at, kBlockFrames, kChannels, kRateHz, frequencies);
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_NEAR(20.0 * std::log10(levels[k] / played[k]), 0.0, 0.1) << frequencies[k] << " Hz, block " << at;
    }
  }
  EXPECT_EQ(tail.size(), 10 * 48000 * kChannels);
}

TEST(SinkMixer, ARemovedSourceStopsContributingAtOnce) {
  MixerRig rig(kPacer, awkwardPacer);
  rig.join(SourceScript{1, burstySource(-300.0, 3), 1000.0, 0.5, 0.5f});
  std::size_t heardChunks = 0;
  std::vector<float> expected;
  const auto pacerOnly = [&](std::uint64_t first, const float* frames, std::size_t count) {
    expected.assign(count * kChannels, 0.0f);
    awkwardPacer(first, expected.data(), count);
    if (!sameBits(frames, expected.data(), expected.size())) ++heardChunks;
  };
  rig.runUntil(5.0, pacerOnly);
  EXPECT_GT(heardChunks, 450u);  // heard, apart from its priming
  rig.leave(1);
  EXPECT_EQ(rig.mixer().sourceCount(), 0u);
  EXPECT_EQ(rig.mixer().source(1), nullptr);
  heardChunks = 0;
  rig.runUntil(10.0, pacerOnly);  // its device still delivers; the mixer ignores it
  EXPECT_EQ(heardChunks, 0u);
}

TEST(SinkMixer, ASourceAddedLaterIsHeardOnceItHasGatheredItsTarget) {
  // Two identical rigs, one of which gains a second source at 5 s: their outputs match
  // bit for bit until that source is heard.
  MixerRig plain(kPacer), joined(kPacer);
  for (MixerRig* rig : {&plain, &joined}) rig->join(SourceScript{1, burstySource(200.0, 4), 1000.0, 0.25});
  std::vector<std::vector<float>> plainChunks;
  const auto keep = [&](std::uint64_t, const float* frames, std::size_t count) {
    plainChunks.emplace_back(frames, frames + count * kChannels);
  };
  plain.runUntil(5.0, keep);
  joined.runUntil(5.0, nullptr);
  std::size_t chunk = plainChunks.size();
  plain.runUntil(6.0, keep);
  joined.join(SourceScript{2, burstySource(-150.0, 5), 1500.0, 0.25});
  std::optional<double> heardAfter;  // seconds from its start to the first pacer chunk it is in
  joined.runUntil(6.0, [&](std::uint64_t, const float* frames, std::size_t count) {
    if (!heardAfter && !sameBits(frames, plainChunks[chunk].data(), count * kChannels)) {
      heardAfter = joined.nowSeconds() - 5.0;
    }
    ++chunk;
  });
  ASSERT_TRUE(heardAfter.has_value());
  // Not before it has delivered its target beyond the pacer's 10 ms chunk; as soon as it
  // has, give or take one of its own chunks, one held back, its cut and lateness, and the
  // pacer's next chunk with its lateness.
  const double gathered = pulse::DriftBuffer::kTargetFillSeconds + 0.010;
  EXPECT_GE(*heardAfter, gathered);
  EXPECT_LE(*heardAfter, gathered + 0.010 + 0.010 + 0.001 + 0.003 + 0.010 + 0.003);
}

TEST(SinkMixer, IgnoresWhatItDoesNotKnow) {
  pulse::SinkMixer mixer(kChannels, kRateHz);
  mixer.addSource(1);
  mixer.addSource(1);
  EXPECT_EQ(mixer.sourceCount(), 1u);
  const std::vector<float> loud(4800 * kChannels, 0.5f);
  mixer.sourceAudio(7, loud.data(), 4800);  // an id that never joined
  mixer.sourceAudio(1, loud.data(), 0);
  mixer.removeSource(7);
  std::vector<float> out(480 * kChannels, -0.0f);
  mixer.mixInto(out.data(), 480);
  mixer.mixInto(out.data(), 0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::signbit(v) && v == 0.0f; }));
  EXPECT_EQ(mixer.sourceCount(), 1u);
}

TEST(SinkMixer, AClockFarBeyondTheCorrectionStaysBoundedAndInItsLimits) {
  // A broken clock, off either way by more than the ratio can take: the ratio stops at its
  // limit. A slow one runs dry and primes again rather than stopping for good; a fast one's
  // surplus (a steady tone, never silent) is held, not dropped, and only a clock far gone
  // fills the whole store, which then lets its oldest audio go.
  struct Case { double ppm, seconds; bool runsDry, fillsTheStore; };
  const Case cases[] = {{-5000.0, 60.0, true, false}, {5000.0, 60.0, false, false}, {100000.0, 40.0, false, true}};
  const double storeFrames = pulse::DriftBuffer::kStoreSeconds * kRateHz;
  for (const Case& c : cases) {
    MixerRig rig(kPacer);
    rig.join(SourceScript{1, burstySource(c.ppm, 6), 1000.0, 0.5});
    double largestFill = 0.0, smallestRatio = 2.0, largestRatio = 0.0;  // after each pacer chunk
    rig.runUntil(c.seconds, [&](std::uint64_t, const float*, std::size_t) {
      const pulse::DriftBuffer* source = rig.mixer().source(1);
      largestFill = std::max(largestFill, source->fillFrames());
      smallestRatio = std::min(smallestRatio, source->ratio());
      largestRatio = std::max(largestRatio, source->ratio());
    });
    const pulse::DriftBuffer* source = rig.mixer().source(1);
    EXPECT_EQ(source->dryOuts() > 0, c.runsDry) << c.ppm;
    EXPECT_EQ(source->framesLost() > 0, c.fillsTheStore) << c.ppm;
    EXPECT_LE(largestFill, storeFrames) << c.ppm;
    if (!c.runsDry && !c.fillsTheStore) {
      // Held: at least what the ratio could not take, at most what the clock gained.
      const double uncorrected = (c.ppm - pulse::DriftBuffer::kMaxCorrectionPpm) * 1e-6 * c.seconds * kRateHz;
      const double gained = c.ppm * 1e-6 * c.seconds * kRateHz;
      EXPECT_GT(largestFill, uncorrected * 0.9) << c.ppm;
      EXPECT_LE(largestFill, gained + pulse::DriftBuffer::kCatchUpFillSeconds * kRateHz) << c.ppm;
    }
    EXPECT_GE(smallestRatio, 1.0 - pulse::DriftBuffer::kMaxCorrectionPpm * 1e-6) << c.ppm;
    EXPECT_LE(largestRatio, 1.0 + pulse::DriftBuffer::kMaxCorrectionPpm * 1e-6) << c.ppm;
  }
}

}  // namespace
}  // namespace pulse_test

namespace pulse_test {
namespace {

// What the pacer may go on with: only a source that is heard and sounding can hold it up,
// and then only by what it lacks.
TEST(SinkMixer, CoversThePacerWithWhatEverySoundingSourceHolds) {
  constexpr std::size_t kChunk = 960;
  const auto feed = [](pulse::SinkMixer& mixer, float level, int chunks) {
    std::vector<float> audio(kChunk * kChannels, level);
    std::vector<float> pacer(kChunk * kChannels);
    for (int i = 0; i < chunks; ++i) {
      mixer.sourceAudio(1, audio.data(), kChunk);
      std::fill(pacer.begin(), pacer.end(), 0.0f);
      mixer.mixInto(pacer.data(), kChunk);
    }
  };
  {
    pulse::SinkMixer mixer(kChannels, kRateHz);
    EXPECT_EQ(mixer.framesCovered(kChunk), kChunk) << "no source";
    mixer.addSource(1);
    std::vector<float> audio(kChunk * kChannels, 0.25f);
    mixer.sourceAudio(1, audio.data(), kChunk);
    EXPECT_EQ(mixer.framesCovered(10 * kChunk), 10 * kChunk) << "a source still priming holds nothing up";
  }
  {
    pulse::SinkMixer mixer(kChannels, kRateHz);
    mixer.addSource(1);
    feed(mixer, 0.25f, 10);
    ASSERT_TRUE(mixer.source(1)->heard());
    const std::size_t ready = mixer.source(1)->framesReady();
    EXPECT_GT(ready, 0u);
    EXPECT_EQ(mixer.framesCovered(kChunk / 4), kChunk / 4) << "what it holds covers a small chunk";
    EXPECT_EQ(mixer.framesCovered(10 * kChunk), ready) << "a sounding source covers only what it holds";
  }
  {
    pulse::SinkMixer mixer(kChannels, kRateHz);
    mixer.addSource(1);
    feed(mixer, 0.0f, 10);
    ASSERT_TRUE(mixer.source(1)->heard());
    const std::size_t ready = mixer.source(1)->framesReady();
    EXPECT_EQ(mixer.framesCovered(10 * kChunk), ready) << "a silent source still delivering is waited for";
    // Only time passing makes a source stop delivering; sleeping guarantees at least that much.
    std::this_thread::sleep_for(pulse::SinkMixer::kStillDelivering + std::chrono::milliseconds(10));
    EXPECT_EQ(mixer.framesCovered(10 * kChunk), 10 * kChunk) << "a silent source that stopped is not waited for";
  }
}

}  // namespace
}  // namespace pulse_test
