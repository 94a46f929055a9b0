// The delay from input to output: measured with a click and with the phase of tones,
// against the delay the filter states (the centre of its symmetric response), which must
// be at most 2 ms at 48 kHz and 2.5 ms at 44.1 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "converter_harness.h"
#include "platform/convert/filter_prototypes.h"
#include "signal_measure.h"

namespace {

double statedDelaySeconds(double rate) {
  if (rate >= 16000.0) {
    return kDecimatorPrototype.centreIndex / (kDecimatorPrototype.pointsPerUnit * 48000.0);
  }
  return kInterpolatorPrototype.centreIndex / (kInterpolatorPrototype.pointsPerUnit * rate);
}

// A click at input frame `at`; the output peak, refined by a parabola through its
// neighbours, marks when it came out.
double clickDelaySeconds(double rate, std::size_t at) {
  std::vector<float> x(static_cast<std::size_t>(rate * 0.02) + at, 0.0f);
  x[at] = 0.5f;
  const std::vector<std::int16_t> y = harness::convertMono(rate, x);
  std::size_t peak = 1;
  for (std::size_t i = 1; i + 1 < y.size(); ++i) {
    if (y[i] > y[peak]) peak = i;
  }
  const double before = y[peak - 1], centre = y[peak], after = y[peak + 1];
  const double offset = 0.5 * (before - after) / (before - 2.0 * centre + after);
  return (static_cast<double>(peak) + offset) / 16000.0 - static_cast<double>(at) / rate;
}

// The phase of a tone against the ideal tone at the output instants, turned into seconds.
double phaseDelaySeconds(double rate, double frequency, double expected) {
  constexpr std::size_t kSkip = 100;
  const std::vector<std::int16_t> y = harness::convertMono(rate, harness::sine(rate, frequency, 0.5, static_cast<std::size_t>(rate * 0.2)));
  const measure::Sine fit = measure::fitSines(measure::tail(y, kSkip), 16000, {frequency})[0];
  const double w = 2.0 * std::numbers::pi * frequency;
  const double idealPhase = w * (static_cast<double>(kSkip) / 16000.0 - expected);
  const double error = std::remainder(idealPhase - fit.phase, 2.0 * std::numbers::pi);
  return expected + error / w;
}

TEST(ConverterDelay, IsTheStatedConstantAtEveryRateAndFrequency) {
  struct Case {
    double rate;
    double limitSeconds;
  };
  for (const Case c : {Case{48000, 0.002}, Case{44100, 0.0025}, Case{22050, 0.0025}, Case{32000, 0.0025},
                       Case{96000, 0.0025}, Case{44100.5, 0.0025}, Case{8000, 0.005}, Case{11025, 0.005}}) {
    SCOPED_TRACE(c.rate);
    const double expected = statedDelaySeconds(c.rate);
    EXPECT_LE(expected, c.limitSeconds);
    double worstClick = 0.0, worstPhase = 0.0;
    for (std::size_t at : {300u, 301u, 302u, 517u, 1000u}) {
      worstClick = std::max(worstClick, std::fabs(clickDelaySeconds(c.rate, at) - expected));
    }
    for (double f : {300.0, 997.0, 2500.0, 0.3 * std::min(c.rate, 16000.0)}) {
      worstPhase = std::max(worstPhase, std::fabs(phaseDelaySeconds(c.rate, f, expected) - expected));
    }
    // A parabola through three points of a peak this sharp is biased by up to about a
    // tenth of an output frame, so the click is the coarse check (a fifth of a frame); the
    // phase of a fitted tone is the fine one, to well under a microsecond.
    EXPECT_LE(worstClick, 0.2 / 16000.0);
    EXPECT_LE(worstPhase, 1e-6);
    std::printf("[figures] %8.1f Hz: delay %.4f ms stated, click within %.2f us, tone phase within %.4f us\n", c.rate,
                expected * 1e3, worstClick * 1e6, worstPhase * 1e6);
  }
}

}  // namespace
