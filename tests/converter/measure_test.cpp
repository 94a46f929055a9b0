// The measuring helpers, checked on signals whose figures are known in closed form before
// any converter output is judged with them.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "signal_measure.h"

namespace {

std::vector<double> tone(double rate, double f, double amplitude, double phase, std::size_t n) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = amplitude * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate + phase);
  }
  return y;
}

TEST(MeasureHelpers, JointFitSeparatesALoudAndAQuietTone) {
  std::vector<double> y = tone(16000, 997, 16000, 0.3, 8000);
  const std::vector<double> quiet = tone(16000, 3100, 0.05, -1.0, 8000);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += quiet[i] + 7.0;
  const std::vector<measure::Sine> fit = measure::fitSines(y, 16000, {997, 3100});
  EXPECT_NEAR(fit[0].amplitude, 16000, 1e-6);
  EXPECT_NEAR(fit[0].phase, 0.3, 1e-9);
  EXPECT_NEAR(fit[1].amplitude, 0.05, 1e-7);
  EXPECT_NEAR(fit[1].phase, -1.0, 1e-5);
}

TEST(MeasureHelpers, SinadOfASineWithKnownNoise) {
  // Amplitude 1000 (power 500 000) with uniform noise of variance 50 * 50 / 12: 
  // 10 log10(500000 / 208.33) = 33.80 dB.
  std::vector<double> y = tone(16000, 997, 1000, 0.0, 32000);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-25.0, 25.0);
  for (double& v : y) v += noise(random);
  EXPECT_NEAR(measure::sinadDb(y, 16000, 997), 33.80, 0.1);
}

TEST(MeasureHelpers, SinadOfAnIdeallyRoundedMinus6dBfsSineIsThe16BitLimit) {
  // 6.02 * 16 + 1.76 - 6.02 = 92.06 dB for a -6 dBFS sine rounded to s16.
  std::vector<double> y = tone(16000, 997, 16384, 0.1, 16000);
  for (double& v : y) v = std::nearbyint(v);
  EXPECT_NEAR(measure::sinadDb(y, 16000, 997), 92.06, 0.3);
}

TEST(MeasureHelpers, PowerAgainstFullScale) {
  EXPECT_NEAR(measure::powerDbfs(tone(16000, 1000, 32768, 0.0, 16000)), 0.0, 1e-6);
  EXPECT_NEAR(measure::powerDbfs(tone(16000, 1000, 32.768, 0.0, 16000)), -60.0, 1e-6);
  EXPECT_EQ(measure::powerDbfs(std::vector<double>(100, 0.0)), -std::numeric_limits<double>::infinity());
  EXPECT_NEAR(measure::amplitudeDbfs(16384), -6.0206, 1e-4);
}

}  // namespace
