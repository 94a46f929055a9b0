// The measuring helpers, checked on signals whose figures are known in closed form before
// any mixer output is judged with them.
#include "sine_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace pulse_test {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 4800;  // 0.1 s, the block the mixer tests measure

std::vector<float> tone(double hz, double amplitude, double phase, std::size_t count = kBlock) {
  std::vector<float> y(count);
  for (std::size_t n = 0; n < count; ++n) {
    const double radians = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / kRate + phase;
    y[n] = static_cast<float>(amplitude * std::sin(radians));
  }
  return y;
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

TEST(SineFit, FindsATonesPitchLevelAndOffsetAwayFromTheGuess) {
  // 1000.3 Hz is where a 1 kHz tone lands from a clock 300 ppm fast; 1003 Hz is 3 Hz off.
  for (double hz : {1000.3, 999.7, 1003.0}) {
    std::vector<float> y = tone(hz, 0.5, 0.7);
    for (float& v : y) v += 0.01f;
    const SineFit fit = fitSine(y.data(), y.size(), 1, kRate, 1000.0);
    EXPECT_NEAR(fit.frequencyHz, hz, 1e-4) << hz;
    EXPECT_NEAR(fit.levelErrorDb(0.5), 0.0, 1e-4) << hz;
    EXPECT_LT(fit.thdPlusNoiseDb(), -120.0) << hz;  // float rounding alone: about -140 dB
  }
}

TEST(SineFit, ReadsAKnownHarmonicAsItsThdPlusNoise) {
  std::vector<float> y = tone(1000.3, 0.5, 0.2);
  const std::vector<float> third = tone(3000.9, 0.5 * std::pow(10.0, -50.0 / 20.0), 1.0);
  for (std::size_t n = 0; n < y.size(); ++n) y[n] += third[n];
  const SineFit fit = fitSine(y.data(), y.size(), 1, kRate, 1000.0);
  EXPECT_NEAR(fit.thdPlusNoiseDb(), -50.0, 0.05);
  EXPECT_NEAR(fit.levelErrorDb(0.5), 0.0, 1e-3);
}

TEST(SineFit, ReadsKnownNoiseAsItsThdPlusNoise) {
  // Uniform noise on (-a, a) has an RMS of a / sqrt(3); the tone's RMS is 0.5 / sqrt(2).
  constexpr double kNoise = 0.002;
  std::vector<float> y = tone(999.7, 0.5, -0.4, 10 * kBlock);
  std::mt19937 random(11);
  std::uniform_real_distribution<double> noise(-kNoise, kNoise);
  for (float& v : y) v += static_cast<float>(noise(random));
  const SineFit fit = fitSine(y.data(), y.size(), 1, kRate, 1000.0);
  EXPECT_NEAR(fit.thdPlusNoiseDb(), db((kNoise / std::sqrt(3.0)) / (0.5 / std::numbers::sqrt2)), 0.1);
}

TEST(SineFit, ReadsEveryOtherSampleOfInterleavedFrames) {
  const std::vector<float> left = tone(1000.0, 0.25, 0.0), right = tone(1500.0, 0.125, 0.0);
  std::vector<float> frames;
  for (std::size_t n = 0; n < kBlock; ++n) frames.insert(frames.end(), {left[n], right[n]});
  EXPECT_NEAR(fitSine(frames.data(), kBlock, 2, kRate, 1000.0).amplitude, 0.25, 1e-6);
  EXPECT_NEAR(fitSine(frames.data() + 1, kBlock, 2, kRate, 1500.0).amplitude, 0.125, 1e-6);
}

TEST(ToneAmplitudes, SeparatesLoudAndQuietTonesInOneChannel) {
  std::vector<float> y = tone(700.0, 0.4, 0.3);
  const std::vector<float> b = tone(1000.2, 0.2, -1.0), c = tone(1499.7, 0.001, 2.0);
  for (std::size_t n = 0; n < y.size(); ++n) y[n] += b[n] + c[n] - 0.05f;
  const std::vector<double> amplitudes = toneAmplitudes(y.data(), y.size(), 1, kRate, {700.0, 1000.2, 1499.7});
  EXPECT_NEAR(amplitudes[0], 0.4, 1e-6);
  EXPECT_NEAR(amplitudes[1], 0.2, 1e-6);
  EXPECT_NEAR(amplitudes[2], 0.001, 1e-6);
}

TEST(ClickFinder, GivesEachIsolatedClicksLoudestFrame) {
  // Clicks smeared over a few frames, as an interpolator leaves them, on a faint hum.
  std::vector<float> y = tone(50.0, 0.01, 0.0, 3 * 48000);
  const std::vector<std::size_t> clicks = {1000, 50000, 50400, 120000};
  for (std::size_t at : clicks) {
    y[at - 1] += 0.2f;
    y[at] += -0.45f;  // the loudest may be negative
    y[at + 1] += 0.3f;
  }
  ClickFinder finder(0.1f, 200);
  // Fed in pieces that cut through a click, and as one channel of two.
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < y.size(); at += 4999) {
    const std::vector<std::size_t> ended = finder.feed(y.data() + at, std::min<std::size_t>(4999, y.size() - at));
    found.insert(found.end(), ended.begin(), ended.end());
  }
  EXPECT_EQ(found, clicks);
  std::vector<float> stereo;
  for (float v : y) stereo.insert(stereo.end(), {0.9f, v});
  EXPECT_EQ(ClickFinder(0.1f, 200).feed(stereo.data() + 1, y.size(), 2), clicks);
}

}  // namespace
}  // namespace pulse_test
