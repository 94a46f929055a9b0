// Steps 3 and 4 of the signal path in resampling_converter.cpp: the polyphase filter.
//
// Output frame m falls at input position m * rate / 16000 = m * inputStep / phases, kept as
// an integer index (newest_) and a remainder (phase_), so hours of audio never drift.
// Its value is the dot product of the input frames up to that index with one set of taps:
// the prototype read at the grid points (k + phase / phases) * gridPointsPerInput_, k = 0,
// 1, ... For 48 and 44.1 kHz those are grid points exactly (147 and 160 per input frame);
// for other rates they fall between grid points and are interpolated linearly, which the
// fine grid keeps below -115 dB.
//
// Outputs are made a group at a time, consecutive frames in SIMD lanes (eight or sixteen,
// as the kernel path has it: converter_kernels.h). Groups start at output frames that are
// multiples of the group's size, so a
// group's taps depend only on the phase of its first output, and when the input runs out
// mid-group the group is made again, whole, once more input has come: its lanes come out
// the same as if it had been made in one go.
#include "platform/convert/polyphase_resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

std::unique_ptr<PolyphaseResampler> PolyphaseResampler::make(double inputRateHz, KernelPath path, ZeroRows zeroRows) {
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
    return std::unique_ptr<PolyphaseResampler>(new PolyphaseResampler(kDecimatorPrototype, gridPerInput, ratio, kernelsFor(path), zeroRows));
  }
  const double gridPerInput = kInterpolatorPrototype.pointsPerUnit;
  return std::unique_ptr<PolyphaseResampler>(new PolyphaseResampler(kInterpolatorPrototype, gridPerInput, ratio, kernelsFor(path), zeroRows));
}

PolyphaseResampler::PolyphaseResampler(const FilterPrototype& prototype, double gridPointsPerInput, Ratio ratio,
                                       const ConverterKernels& kernels, ZeroRows zeroRows)
    : prototype_(prototype),
      gridPointsPerInput_(gridPointsPerInput),
      ratio_(ratio),
      kernels_(kernels),
      groupLanes_(kernels.outputsPerGroup),
      zeroRows_(zeroRows),
      taps_(static_cast<std::size_t>(std::floor((prototype.pointCount() - 1) / gridPointsPerInput)) + 1),
      stepFrames_(static_cast<std::size_t>(ratio.inputStep / ratio.phases)),
      stepRemainder_(ratio.inputStep % ratio.phases),
      tapScratch_(taps_),
      fullTaps_(taps_) {
  trimAndTable();
  // The history starts as silence, long enough for the first output's whole window, so the
  // first input frame already yields output.
  stored_ = taps_ - 1;
  groupNewest_ = stored_;
  store_.assign(stored_ + 4096 + groupTaps_, 0.0f);
}

PolyphaseResampler::GroupLayout PolyphaseResampler::layoutFor(std::uint64_t phase) const {
  GroupLayout layout{};
  std::size_t newest = 0;
  for (std::size_t l = 0; l < groupLanes_; ++l) {
    layout.offset[l] = newest;
    phase += stepRemainder_;
    newest += stepFrames_;
    if (phase >= ratio_.phases) {
      phase -= ratio_.phases;
      ++newest;
    }
  }
  layout.advance = newest;
  layout.nextPhase = phase;
  // The first vector's last lane reads its last kept tap at row offset + keptTaps_ - 1;
  // the second vector's first lane its first at its offset. kEveryRow stores both vectors
  // whole.
  const std::size_t lanes = groupLanes_ / 2;
  const std::size_t secondStarts = layout.offset[lanes] / kTapMultiple * kTapMultiple;
  const std::size_t firstEnds = std::min(roundUp(layout.offset[lanes - 1] + keptTaps_, kTapMultiple), groupTaps_);
  const bool skip = zeroRows_ == ZeroRows::kSkipped && secondStarts <= firstEnds;
  layout.split = skip ? RowSplit{secondStarts, firstEnds} : RowSplit{0, groupTaps_};
  return layout;
}

float* PolyphaseResampler::alignToCacheLine(std::vector<float>& store, std::size_t floats) {
  store.assign(floats + kCacheLineFloats, 0.0f);
  const auto misalignment = reinterpret_cast<std::uintptr_t>(store.data()) % (kCacheLineFloats * sizeof(float));
  return store.data() + (misalignment == 0 ? 0 : kCacheLineFloats - misalignment / sizeof(float));
}

// Trimming needs every phase, so only tabled rates are trimmed; the others keep all taps.
void PolyphaseResampler::trimAndTable() {
  // Group starts advance by groupLanes_ * inputStep; their phases cycle through this many
  // values.
  const std::uint64_t groupStep = groupLanes_ * ratio_.inputStep % ratio_.phases;
  const std::uint64_t groupPhases = groupStep == 0 ? 1 : ratio_.phases / std::gcd(groupStep, ratio_.phases);
  // The group's last lane reads at most this far past its first.
  const std::size_t spread = static_cast<std::size_t>(((groupLanes_ - 1) * ratio_.inputStep + ratio_.phases - 1) / ratio_.phases);
  const std::size_t untrimmedTaps = roundUp(taps_ + spread, kTapMultiple);
  const bool tabled = groupPhases * untrimmedTaps * groupLanes_ <= kMaxTableFloats;
  std::size_t first = 0, last = taps_ - 1;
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
  keptTaps_ = last - first + 1;
  groupTaps_ = roundUp(keptTaps_ + spread, kTapMultiple);
  const std::size_t tableFloats = groupTaps_ * groupLanes_;
  if (!tabled) {
    blockTables_ = alignToCacheLine(tableStore_, kBatchGroups * tableFloats);
    return;
  }
  // Tables start on a cache line, so no tap load straddles two.
  float* tables = alignToCacheLine(tableStore_, groupPhases * tableFloats);
  std::uint64_t phase = 0;
  for (std::size_t g = 0; g < groupPhases; ++g) {
    const GroupLayout layout = layoutFor(phase);
    float* table = tables + g * tableFloats;
    fillGroupTable(phase, layout, table);
    tabled_.push_back({layout, table, (g + 1) % groupPhases});
    phase = layout.nextPhase;
  }
}

// Lane l applies its own kept taps from row offset[l] on; every other entry is zero. The
// second vector's rows follow the first's, from where its taps start (converter_kernels.h).
void PolyphaseResampler::fillGroupTable(std::uint64_t phase, const GroupLayout& layout, float* table) {
  const std::size_t width = groupLanes_ / 2;
  const RowSplit& split = layout.split;
  float* const second = table + width * (split.bothTo - split.bothFrom);
  std::fill_n(table, width * (split.bothTo + groupTaps_ - split.bothFrom), 0.0f);
  for (std::size_t l = 0; l < groupLanes_; ++l) {
    fillTaps(phase, fullTaps_.data());
    for (std::size_t k = 0; k < keptTaps_; ++k) {
      const std::size_t row = layout.offset[l] + k;
      float& entry = l < width ? table[row * width + l] : second[row * width + (l - width)];
      entry = fullTaps_[firstKept_ + k];
    }
    phase += stepRemainder_;
    if (phase >= ratio_.phases) phase -= ratio_.phases;
  }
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

float* PolyphaseResampler::inputSpace(std::size_t frames) {
  // Drop what no future output reads: everything before the window of the next group.
  const std::size_t keepFrom = std::min(groupNewest_ + 1 - trailDropped_ - keptTaps_, stored_);
  std::copy(store_.begin() + static_cast<std::ptrdiff_t>(keepFrom),
            store_.begin() + static_cast<std::ptrdiff_t>(stored_), store_.begin());
  stored_ -= keepFrom;
  groupNewest_ -= keepFrom;
  // A group reads up to groupTaps_ past its window start, beyond the input its last lanes
  // may still lack; those reads must land on finite samples.
  if (store_.size() < stored_ + frames + groupTaps_) {
    try {
      store_.resize(stored_ + frames + groupTaps_);
    } catch (const std::bad_alloc&) {
      return nullptr;  // a giant buffer must cost that buffer, not the process
    }
  }
  return store_.data() + stored_;
}

void PolyphaseResampler::commitInput(std::size_t frames) { stored_ += frames; }

std::size_t PolyphaseResampler::produce(std::int16_t* out, std::size_t maxFrames) {
  std::size_t made = 0;
  while (made < maxFrames) {
    // Step 4a: the groups of the next outputs, as far as input and room allow. Only this
    // loop moves the position, in integers, so it stays exact whatever the calls are.
    const float* tables[kBatchGroups];
    const float* windows[kBatchGroups];
    RowSplit splits[kBatchGroups];
    std::size_t groups = 0, firstLane = lanesDone_, lastLanes = 0, wanted = firstLane + (maxFrames - made);
    std::size_t newest = groupNewest_, entry = groupEntry_;
    std::uint64_t phase = groupPhase_;
    GroupLayout untabled;
    while (groups < kBatchGroups) {
      const GroupLayout* layout = &untabled;
      if (tabled_.empty()) {
        untabled = layoutFor(phase);
        float* table = blockTables_ + groups * groupTaps_ * groupLanes_;
        fillGroupTable(phase, untabled, table);
        tables[groups] = table;
      } else {
        layout = &tabled_[entry].layout;
        tables[groups] = tabled_[entry].table;
      }
      // Almost every group has input for all its lanes; only the last of a buffer counts.
      std::size_t lanes = groupLanes_;
      if (newest + layout->offset[groupLanes_ - 1] >= stored_) {
        lanes = 0;
        while (newest + layout->offset[lanes] < stored_) ++lanes;
      }
      lanes = std::min(lanes, wanted - groupLanes_ * groups);
      if (lanes <= (groups == 0 ? firstLane : 0)) break;
      windows[groups] = store_.data() + (newest + 1 - trailDropped_ - keptTaps_);
      splits[groups] = layout->split;
      ++groups;
      lastLanes = lanes;
      if (lanes < groupLanes_) break;  // the group is made again when input comes
      newest += layout->advance;
      phase = layout->nextPhase;
      if (!tabled_.empty()) entry = tabled_[entry].next;
    }
    if (groups == 0) break;
    float sums[kBatchGroups * kMaxOutputsPerGroup];
    kernels_.dotGroups(tables, windows, splits, groupTaps_, groups, sums);  // step 4b
    const std::size_t end = groupLanes_ * (groups - 1) + lastLanes;
    kernels_.roundBlock(sums + firstLane, end - firstLane, out + made);  // step 5: one rounding, at the end
    made += end - firstLane;
    groupNewest_ = newest;
    groupPhase_ = phase;
    groupEntry_ = entry;
    lanesDone_ = lastLanes == groupLanes_ ? 0 : lastLanes;
  }
  return made;
}

std::uint32_t PolyphaseResampler::inputFramesFor(std::size_t outputFrames) const {
  // In integers: it is asked once per input buffer, and a double's ceil is a library call
  // on baseline x86-64. A product past 64 bits (phases < 2^30) is far past 2^32 frames.
  constexpr std::uint64_t kMost = 0xffffffffu;
  if (outputFrames > std::numeric_limits<std::uint64_t>::max() / ratio_.inputStep) return kMost;
  const std::uint64_t product = outputFrames * ratio_.inputStep;
  const std::uint64_t needed = product / ratio_.phases + (product % ratio_.phases != 0);
  return static_cast<std::uint32_t>(std::min(needed, kMost));
}
