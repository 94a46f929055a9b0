// Steps 3 and 4 of the signal path in resampling_converter.cpp: the polyphase filter.
//
// Output frame m falls at input position m * rate / 16000 = m * inputStep / phases, kept as
// an integer index (newest_) and a remainder (phase_), so hours of audio never drift.
// Its value is the dot product of the input frames up to that index with one set of taps:
// the prototype read at the grid points (k + phase / phases) * gridPointsPerInput_, k = 0,
// 1, ... For 48 and 44.1 kHz those are grid points exactly (147 and 160 per input frame);
// for other rates they fall between grid points and are interpolated linearly, which the
// fine grid keeps below -115 dB.
#include "platform/convert/polyphase_resampler.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>

#include "platform/convert/pcm_rounding.h"

namespace {

constexpr double kOutputRateHz = 16000.0;
// Above this many table entries the taps are made for each output instead (odd rates
// whose phases do not repeat soon); 2 MB covers every common rate with room to spare.
constexpr std::size_t kMaxTableFloats = std::size_t{1} << 19;
// Rates that are not whole hertz are taken to 1/65536 Hz, a rate error far below any
// clock's.
constexpr double kFractionalRateScale = 65536.0;

// Eight independent sums let the compiler use vector registers without reassociating.
float dotProduct(const float* a, const float* b, std::size_t n) {
  float sums[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) sums[j] += a[i + j] * b[i + j];
  }
  for (; i < n; ++i) sums[0] += a[i] * b[i];
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

}  // namespace

std::unique_ptr<PolyphaseResampler> PolyphaseResampler::make(double inputRateHz) {
  if (!(inputRateHz >= 8000.0 && inputRateHz <= 384000.0)) return nullptr;
  const bool whole = inputRateHz == std::floor(inputRateHz);
  const double scale = whole ? 1.0 : kFractionalRateScale;
  const auto step = static_cast<std::uint64_t>(std::llround(inputRateHz * scale));
  const auto phases = static_cast<std::uint64_t>(kOutputRateHz * scale);
  const std::uint64_t divisor = std::gcd(step, phases);
  const Ratio ratio{step / divisor, phases / divisor};
  // Step 3: from 16 kHz up the cut-off is fixed in hertz (just under the output's
  // Nyquist); below it the images of the input sit at the input rate, so it follows that.
  if (inputRateHz >= kOutputRateHz) {
    const double gridPerInput = kDecimatorPrototype.pointsPerUnit * 48000.0 / inputRateHz;
    return std::unique_ptr<PolyphaseResampler>(new PolyphaseResampler(kDecimatorPrototype, gridPerInput, ratio));
  }
  const double gridPerInput = kInterpolatorPrototype.pointsPerUnit;
  return std::unique_ptr<PolyphaseResampler>(new PolyphaseResampler(kInterpolatorPrototype, gridPerInput, ratio));
}

PolyphaseResampler::PolyphaseResampler(const FilterPrototype& prototype, double gridPointsPerInput, Ratio ratio)
    : prototype_(prototype),
      gridPointsPerInput_(gridPointsPerInput),
      ratio_(ratio),
      taps_(static_cast<std::size_t>(std::floor((prototype.pointCount() - 1) / gridPointsPerInput)) + 1),
      tapScratch_(taps_) {
  if (ratio_.phases * taps_ <= kMaxTableFloats) {
    table_.resize(ratio_.phases * taps_);
    for (std::uint64_t p = 0; p < ratio_.phases; ++p) fillTaps(p, table_.data() + p * taps_);
  } else {
    phaseTaps_.resize(taps_);
  }
  // The history starts as silence, so the first input frame already yields output.
  stored_ = taps_ - 1;
  newest_ = taps_ - 1;
  store_.assign(stored_ + 4096, 0.0f);
}

// Taps in input order (oldest first), each phase scaled to a DC gain of exactly 1: a phase
// that summed to 1 +- 1e-5 would let a DC offset or a full-scale level wobble with the
// phase, which is an image of it in the output.
void PolyphaseResampler::fillTaps(std::uint64_t phase, float* taps) {
  const std::uint32_t lastPoint = prototype_.pointCount() - 1;
  std::vector<double>& values = tapScratch_;
  double sum = 0.0;
  for (std::size_t k = 0; k < taps_; ++k) {
    // Whole-number arithmetic until the last division, so on-grid phases hit exactly.
    const double position = static_cast<double>(k * ratio_.phases + phase) * gridPointsPerInput_ /
                            static_cast<double>(ratio_.phases);
    double value = 0.0;
    if (position <= lastPoint) {
      const auto point = static_cast<std::uint32_t>(position);
      const double weight = position - point;
      const double next = point < lastPoint ? prototype_.at(point + 1) : 0.0;
      value = prototype_.at(point) + weight * (next - prototype_.at(point));
    }
    values[k] = value;
    sum += value;
  }
  for (std::size_t k = 0; k < taps_; ++k) taps[taps_ - 1 - k] = static_cast<float>(values[k] / sum);
}

const float* PolyphaseResampler::tapsFor(std::uint64_t phase) {
  if (!table_.empty()) return table_.data() + phase * taps_;
  fillTaps(phase, phaseTaps_.data());
  return phaseTaps_.data();
}

float* PolyphaseResampler::inputSpace(std::size_t frames) {
  // Drop what no future output reads: everything before the oldest tap of the next output.
  const std::size_t keepFrom = std::min(newest_ + 1 - taps_, stored_);
  std::copy(store_.begin() + static_cast<std::ptrdiff_t>(keepFrom),
            store_.begin() + static_cast<std::ptrdiff_t>(stored_), store_.begin());
  stored_ -= keepFrom;
  newest_ -= keepFrom;
  if (store_.size() < stored_ + frames) {
    try {
      store_.resize(stored_ + frames);
    } catch (const std::bad_alloc&) {
      return nullptr;  // a giant buffer must cost that buffer, not the process
    }
  }
  return store_.data() + stored_;
}

void PolyphaseResampler::commitInput(std::size_t frames) { stored_ += frames; }

std::size_t PolyphaseResampler::produce(std::int16_t* out, std::size_t maxFrames) {
  std::size_t made = 0;
  while (made < maxFrames && newest_ < stored_) {
    const float* window = store_.data() + (newest_ + 1 - taps_);
    // Step 5: one rounding, at the very end.
    out[made++] = roundToInt16(dotProduct(tapsFor(phase_), window, taps_));
    phase_ += ratio_.inputStep;
    newest_ += static_cast<std::size_t>(phase_ / ratio_.phases);
    phase_ %= ratio_.phases;
  }
  return made;
}

std::uint32_t PolyphaseResampler::inputFramesFor(std::size_t outputFrames) const {
  const double needed = std::ceil(static_cast<double>(outputFrames) * static_cast<double>(ratio_.inputStep) /
                                  static_cast<double>(ratio_.phases));
  return static_cast<std::uint32_t>(std::min(needed, 4294967295.0));
}
