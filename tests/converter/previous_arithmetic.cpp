/*
 * Resamples mono float input to 16 kHz s16 one output at a time. Each pass of the loop builds the
 * taps for the current phase, takes their dot product with the window of input ending at the
 * newest sample, rounds it and moves on. The position is a whole input index plus an integer
 * phase, so it gathers no rounding error however long the input.
 */
#include "previous_arithmetic.h"

#include <cmath>
#include <cstddef>
#include <numeric>

#include "platform/convert/filter_prototypes.h"
#include "platform/convert/pcm_rounding.h"

namespace {

float dotProduct(const float* a, const float* b, std::size_t n) {
  float sums[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) sums[j] += a[i + j] * b[i + j];
  }
  for (; i < n; ++i) sums[0] += a[i] * b[i];
  // Float addition is not associative, so the eight sums and this pairing are part of the result;
  // another order could move an output across a rounding boundary.
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// Oldest first, scaled to a DC gain of 1 in double.
std::vector<float> phaseTaps(std::size_t taps, double gridPerInput, std::uint64_t phase, std::uint64_t phases) {
  const FilterPrototype& proto = kDecimatorPrototype;
  const std::uint32_t lastPoint = proto.pointCount() - 1;
  std::vector<double> values(taps);
  double sum = 0.0;
  for (std::size_t k = 0; k < taps; ++k) {
    const double position = static_cast<double>(k * phases + phase) * gridPerInput / static_cast<double>(phases);
    double value = 0.0;
    if (position <= lastPoint) {
      const auto point = static_cast<std::uint32_t>(position);
      const double next = point < lastPoint ? proto.at(point + 1) : 0.0;
      value = proto.at(point) + (position - point) * (next - proto.at(point));
    }
    values[k] = value;
    sum += value;
  }
  std::vector<float> out(taps);
  // Reversed, so that the k = 0 tap meets the newest sample.
  for (std::size_t k = 0; k < taps; ++k) out[taps - 1 - k] = static_cast<float>(values[k] / sum);
  return out;
}

}  // namespace

std::vector<std::int16_t> previousArithmetic(double rateHz, const std::vector<float>& samples) {
  const auto rate = static_cast<std::uint64_t>(rateHz);
  const std::uint64_t divisor = std::gcd(rate, std::uint64_t{16000});
  // At 44100 Hz the divisor is 100, so step is 441 and phases 160: from phase 0 the next output
  // lies 2 input samples on, at phase 121.
  const std::uint64_t step = rate / divisor, phases = 16000 / divisor;
  const double gridPerInput = kDecimatorPrototype.pointsPerUnit * 48000.0 / rateHz;
  const auto taps = static_cast<std::size_t>(std::floor((kDecimatorPrototype.pointCount() - 1) / gridPerInput)) + 1;
  std::vector<float> store(taps - 1, 0.0f);  // the history starts as silence
  store.insert(store.end(), samples.begin(), samples.end());
  std::vector<std::int16_t> out;
  std::size_t newest = taps - 1;
  for (std::uint64_t phase = 0; newest < store.size();) {
    const std::vector<float> row = phaseTaps(taps, gridPerInput, phase, phases);
    out.push_back(roundToInt16(dotProduct(row.data(), store.data() + (newest + 1 - taps), taps)));
    phase += step;
    newest += static_cast<std::size_t>(phase / phases);
    phase %= phases;
  }
  return out;
}
