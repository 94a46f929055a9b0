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

namespace {

constexpr double kOutputRateHz = 16000.0;
// Above this many table entries the taps are made for each output instead (odd rates
// whose phases do not repeat soon); 2 MB covers every common rate with room to spare.
constexpr std::size_t kMaxTableFloats = std::size_t{1} << 19;
// Rates that are not whole hertz are taken to 1/65536 Hz, a rate error far below any
// clock's.
constexpr double kFractionalRateScale = 65536.0;

// End taps smaller than this in every phase contribute under 1e-7 LSB and are dropped: at
// 48 kHz the 14 outermost of 163 fall on zeros of the prototype's sinc and are ~1e-23.
constexpr float kNegligibleTap = 0x1p-40f;

constexpr std::size_t kCacheLineFloats = 16;

std::size_t roundUp(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

}  // namespace

std::unique_ptr<PolyphaseResampler> PolyphaseResampler::make(double inputRateHz, KernelPath path) {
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
    return std::unique_ptr<PolyphaseResampler>(new PolyphaseResampler(kDecimatorPrototype, gridPerInput, ratio, kernelsFor(path)));
  }
  const double gridPerInput = kInterpolatorPrototype.pointsPerUnit;
  return std::unique_ptr<PolyphaseResampler>(new PolyphaseResampler(kInterpolatorPrototype, gridPerInput, ratio, kernelsFor(path)));
}

PolyphaseResampler::PolyphaseResampler(const FilterPrototype& prototype, double gridPointsPerInput, Ratio ratio,
                                       const ConverterKernels& kernels)
    : prototype_(prototype),
      gridPointsPerInput_(gridPointsPerInput),
      ratio_(ratio),
      kernels_(kernels),
      taps_(static_cast<std::size_t>(std::floor((prototype.pointCount() - 1) / gridPointsPerInput)) + 1),
      stepFrames_(static_cast<std::size_t>(ratio.inputStep / ratio.phases)),
      stepRemainder_(ratio.inputStep % ratio.phases),
      tapScratch_(taps_),
      fullTaps_(taps_) {
  trimAndTable();
  // The history starts as silence, long enough for the first output's whole row, so the
  // first input frame already yields output.
  stored_ = std::max(taps_ - 1, trailDropped_ + rowTaps_ - 1);
  newest_ = stored_;
  store_.assign(stored_ + 4096, 0.0f);
}

// Trimming needs every phase, so only tabled rates are trimmed; the others keep all taps.
void PolyphaseResampler::trimAndTable() {
  std::size_t first = 0, last = taps_ - 1;
  const bool tabled = ratio_.phases * roundUp(taps_, kTapMultiple) <= kMaxTableFloats;
  if (tabled) {
    std::vector<float> largest(taps_, 0.0f);
    for (std::uint64_t p = 0; p < ratio_.phases; ++p) {
      fillTaps(p, fullTaps_.data());
      for (std::size_t k = 0; k < taps_; ++k) largest[k] = std::max(largest[k], std::fabs(fullTaps_[k]));
    }
    while (first < last && largest[first] < kNegligibleTap) ++first;
    while (last > first && largest[last] < kNegligibleTap) --last;
  }
  firstKept_ = first;
  trailDropped_ = taps_ - 1 - last;
  rowTaps_ = roundUp(last - first + 1, kTapMultiple);
  if (tabled) {
    // Rows start on a cache line, so no tap load straddles two.
    tableStore_.resize(ratio_.phases * rowTaps_ + kCacheLineFloats);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(tableStore_.data()) % (kCacheLineFloats * sizeof(float));
    table_ = tableStore_.data() + (misalignment == 0 ? 0 : kCacheLineFloats - misalignment / sizeof(float));
    for (std::uint64_t p = 0; p < ratio_.phases; ++p) fillRow(p, table_ + p * rowTaps_);
  } else {
    blockRows_.resize(kBlockOutputs * rowTaps_);
  }
}

void PolyphaseResampler::fillRow(std::uint64_t phase, float* row) {
  fillTaps(phase, fullTaps_.data());
  const std::size_t kept = taps_ - firstKept_ - trailDropped_;
  std::fill(row, row + (rowTaps_ - kept), 0.0f);
  std::copy_n(fullTaps_.begin() + static_cast<std::ptrdiff_t>(firstKept_), kept, row + (rowTaps_ - kept));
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

const float* PolyphaseResampler::rowFor(std::uint64_t phase, std::size_t slot) {
  if (table_ != nullptr) return table_ + phase * rowTaps_;
  float* row = blockRows_.data() + slot * rowTaps_;
  fillRow(phase, row);
  return row;
}

float* PolyphaseResampler::inputSpace(std::size_t frames) {
  // Drop what no future output reads: everything before the oldest tap of the next output.
  const std::size_t keepFrom = std::min(newest_ + 1 - trailDropped_ - rowTaps_, stored_);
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

// Step 4a: the rows and windows of up to `wanted` next outputs, advancing the position.
// This is the only place the position moves, so it stays exact whatever the blocks are.
std::size_t PolyphaseResampler::gather(std::size_t wanted, const float** rows, const float** windows) {
  std::size_t n = 0;
  for (; n < wanted && newest_ < stored_; ++n) {
    rows[n] = rowFor(phase_, n);
    windows[n] = store_.data() + (newest_ + 1 - trailDropped_ - rowTaps_);
    // The step split once into whole frames and a remainder: no division per output.
    phase_ += stepRemainder_;
    newest_ += stepFrames_;
    if (phase_ >= ratio_.phases) {
      phase_ -= ratio_.phases;
      ++newest_;
    }
  }
  return n;
}

std::size_t PolyphaseResampler::produce(std::int16_t* out, std::size_t maxFrames) {
  std::size_t made = 0;
  while (made < maxFrames && newest_ < stored_) {
    const float* rows[kBlockOutputs];
    const float* windows[kBlockOutputs];
    const std::size_t n = gather(std::min(kBlockOutputs, maxFrames - made), rows, windows);
    // The kernels take whole passes; the spare lanes repeat the last output and are dropped.
    const std::size_t lanes = roundUp(n, kOutputsPerPass);
    std::fill(rows + n, rows + lanes, rows[n - 1]);
    std::fill(windows + n, windows + lanes, windows[n - 1]);
    float sums[kBlockOutputs];
    kernels_.dotRows(rows, windows, rowTaps_, lanes, sums);  // step 4b
    kernels_.roundBlock(sums, n, out + made);                // step 5: one rounding, at the end
    made += n;
  }
  return made;
}

std::uint32_t PolyphaseResampler::inputFramesFor(std::size_t outputFrames) const {
  const double needed = std::ceil(static_cast<double>(outputFrames) * static_cast<double>(ratio_.inputStep) /
                                  static_cast<double>(ratio_.phases));
  return static_cast<std::uint32_t>(std::min(needed, 4294967295.0));
}
