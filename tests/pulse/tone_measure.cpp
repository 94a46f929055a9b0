/*
 * Turns captured PCM bytes into samples and measures tones in them, keeping no state between
 * calls. measureTone finds the sounding span, then takes level, frequency and gaps from its
 * middle; longestDropoutSeconds needs that result for its span and its limit. toneLevelDbfs
 * instead correlates at one known pitch, so it can pick a tone out of a mixture. Amplitudes are
 * fractions of full scale, and reported levels are sine peaks, not RMS.
 */
#include "tests/pulse/tone_measure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pulse_test {

namespace {

constexpr double kFullScale = 32768.0;

// An empty range gives 0 instead of a division by zero. Callers must keep `to` within the samples,
// as it is not checked here.
double rmsOf(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return to > from ? std::sqrt(sum / double(to - from)) / kFullScale : 0.0;
}

// Rising zero crossings, interpolated between samples, over [from, to).
double crossingFrequency(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, double rateHz) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // The crossing lies where a straight line between the two samples reaches zero: -100 then
      // 300 puts it 0.25 of a sample after the first. The condition above makes the divisor at
      // least 1.
      const double at = double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  // n crossings enclose n - 1 periods: 11 crossings spread over 160 samples at 16 kHz give 10 *
  // 16000 / 160 = 1000 Hz.
  return crossings > 1 ? (crossings - 1) * rateHz / (last - first) : 0.0;
}

}  // namespace

std::vector<std::int16_t> samplesOf(const std::string& bytes, std::size_t fromByte) {
  // Keeps the unsigned subtraction below from wrapping.
  if (fromByte >= bytes.size()) return {};
  std::vector<std::int16_t> samples((bytes.size() - fromByte) / 2);
  // The bytes are copied as they stand, so this relies on a little-endian host.
  std::memcpy(samples.data(), bytes.data() + fromByte, samples.size() * 2);
  return samples;
}

std::optional<ToneMeasurement> measureTone(const std::vector<std::int16_t>& samples, double thresholdAmplitude,
                                           double rateHz, double edgeSeconds) {
  // 0.1 becomes 3276.8, so 3277 is then the smallest magnitude that counts.
  const double threshold = thresholdAmplitude * kFullScale;
  ToneMeasurement m;
  bool found = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(double(samples[i])) < threshold) continue;
    if (!found) m.firstSample = i;
    m.lastSample = i;
    found = true;
  }
  if (!found) return std::nullopt;
  m.lengthSeconds = double(m.lastSample - m.firstSample + 1) / rateHz;
  const auto edge = static_cast<std::size_t>(edgeSeconds * rateHz);
  // The defaults trim 800 samples at each end. When the span is too short for that, only its
  // position and length are filled in; frequency and level stay 0.
  const std::size_t from = m.firstSample + edge, to = m.lastSample > edge ? m.lastSample - edge : 0;
  if (to <= from) return m;
  const double rms = rmsOf(samples, from, to);
  m.levelDbfs = 20.0 * std::log10(rms * std::numbers::sqrt2);
  m.frequencyHz = crossingFrequency(samples, from, to, rateHz);
  const auto window = static_cast<std::size_t>(0.005 * rateHz);
  for (std::size_t at = from; at + window <= to; at += window) {
    if (rmsOf(samples, at, at + window) < rms * 0.5) m.hasGap = true;
  }
  return m;
}

double longestDropoutSeconds(const std::vector<std::int16_t>& samples, const ToneMeasurement& tone, double rateHz) {
  // Undoes the decibels: -6 dBFS is a peak of about 16423, so the limit is about 4106.
  const double quarterPeak = std::pow(10.0, tone.levelDbfs / 20.0) * kFullScale / 4;
  std::size_t longest = 0, quiet = 0;
  for (std::size_t i = tone.firstSample; i <= tone.lastSample && i < samples.size(); ++i) {
    quiet = std::abs(double(samples[i])) >= quarterPeak ? 0 : quiet + 1;
    longest = std::max(longest, quiet);
  }
  // A sine crosses zero twice a period: quiet runs shorter than a period are its own.
  return double(longest) / rateHz;
}

namespace {

// Amplitude of the sine at `hz` over whole periods from `from`, about `length` samples.
double amplitudeAt(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t length, double hz,
                   double rateHz) {
  double inPhase = 0, quadrature = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const double phase = 2 * std::numbers::pi * hz * double(i) / rateHz;
    inPhase += double(samples[from + i]) * std::sin(phase);
    quadrature += double(samples[from + i]) * std::cos(phase);
  }
  // Over whole periods a sine correlated with its own phase sums to amplitude * length / 2, hence
  // the factor 2. hypot joins both sums so that the unknown starting phase drops out.
  return 2.0 * std::hypot(inPhase, quadrature) / double(length) / kFullScale;
}

}  // namespace

double toneLevelDbfs(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, double hz,
                     double rateHz) {
  to = std::min(to, samples.size());
  // In blocks of whole periods, about 50 ms each: a pitch a few hundred ppm off (a drift
  // correction at work) would otherwise slide out of phase over a long span and read low.
  const double periodsPerBlock = std::max(1.0, std::round(0.05 * hz));
  // At 1000 Hz and 16 kHz this is 50 periods of 16 samples, 800 in all.
  const auto block = static_cast<std::size_t>(std::lround(periodsPerBlock * rateHz / hz));
  double power = 0;
  std::size_t blocks = 0;
  for (std::size_t at = from; at + block <= to; at += block, ++blocks) {
    const double amplitude = amplitudeAt(samples, at, block, hz, rateHz);
    power += amplitude * amplitude;
  }
  // -999 marks a span shorter than one block. The floor in the next line keeps the logarithm
  // finite, so pure silence reads as -240.
  if (blocks == 0) return -999.0;
  return 10.0 * std::log10(std::max(power / double(blocks), 1e-24));
}

std::optional<std::size_t> firstLoudWindow(const std::vector<std::int16_t>& samples, double amplitude, double rateHz) {
  const auto window = static_cast<std::size_t>(0.005 * rateHz);
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    // Windows do not overlap, so at 16 kHz the index is a multiple of 80, and a remainder shorter
    // than a window is not examined.
    if (rmsOf(samples, at, at + window) * std::numbers::sqrt2 >= amplitude) return at;
  }
  return std::nullopt;
}

}  // namespace pulse_test
