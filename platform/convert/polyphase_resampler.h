// Band-limited sample-rate conversion of a mono float stream to 16 kHz s16, streaming.
//
// Output frame m is the input, low-pass filtered, at the instant m / 16 kHz minus a fixed
// delay; the first output frame belongs to the first input frame (the filter history
// starts as silence). The filter and the phase are exact integer arithmetic from call to
// call, so the output never depends on how the input was cut into pieces.
//
// Belongs to one thread at a time, like the converter that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/filter_prototypes.h"

class PolyphaseResampler {
 public:
  // Empty (none) unless 8000 <= inputRateHz <= 384000. `path` must be one of
  // runnableKernelPaths(); every path gives the same output within 1 LSB.
  // Rows of a group's table that are zero in one of its vectors of lanes are skipped;
  // kEveryRow computes them too, only so that tests can show that skipping changes nothing.
  enum class ZeroRows { kSkipped, kEveryRow };
  static std::unique_ptr<PolyphaseResampler> make(double inputRateHz, KernelPath path,
                                                  ZeroRows zeroRows = ZeroRows::kSkipped);

  // Room for `frames` more input samples, to be filled and then committed. Valid until the
  // next call on this object. Grows the store only when a larger piece than ever before
  // arrives; what is kept is the filter history plus input not yet used, never more.
  // Null when the memory cannot be had; the stream is then unchanged.
  float* inputSpace(std::size_t frames);
  void commitInput(std::size_t frames);

  // Writes up to maxFrames output frames, as many as the committed input allows; returns
  // how many.
  std::size_t produce(std::int16_t* out, std::size_t maxFrames);

  // Input frames that would let produce() make `outputFrames` more frames; a hint only.
  std::uint32_t inputFramesFor(std::size_t outputFrames) const;

 private:
  struct Ratio {
    std::uint64_t inputStep;  // per output frame, in units of 1/phases of an input frame
    std::uint64_t phases;
  };
  // Where the outputs of a group read, which follows from the phase of its first.
  struct GroupLayout {
    std::size_t offset[kMaxOutputsPerGroup];  // lane l's newest input minus lane 0's
    std::size_t advance;      // the next group's lane 0 newest input minus this one's
    std::uint64_t nextPhase;  // phase of the next group's first output
    RowSplit split;           // the rows each vector of lanes has taps in
  };
  struct TabledGroup {
    GroupLayout layout;
    const float* table;
    std::size_t next;  // index of the next group's entry
  };
  // Groups handed to one kernel call; their sums live on the stack.
  static constexpr std::size_t kBatchGroups = 8;

  PolyphaseResampler(const FilterPrototype& prototype, double gridPointsPerInput, Ratio ratio,
                     const ConverterKernels& kernels, ZeroRows zeroRows);
  void fillTaps(std::uint64_t phase, float* taps);
  void trimAndTable();
  GroupLayout layoutFor(std::uint64_t phase) const;
  void fillGroupTable(std::uint64_t phase, const GroupLayout& layout, float* table);
  static float* alignToCacheLine(std::vector<float>& store, std::size_t floats);

  const FilterPrototype& prototype_;
  double gridPointsPerInput_;
  Ratio ratio_;
  const ConverterKernels& kernels_;
  const std::size_t groupLanes_;   // outputs per group: the kernel path's
  const ZeroRows zeroRows_;
  std::size_t taps_;               // the filter's span in input frames, as designed
  std::size_t stepFrames_;         // ratio_.inputStep as whole input frames ...
  std::uint64_t stepRemainder_;    // ... and what is left, in 1/phases of a frame
  std::vector<double> tapScratch_;  // fillTaps() works in double, without allocating
  std::vector<float> fullTaps_;    // one phase's taps_ taps, for building tables
  // Each output applies keptTaps_ taps to the inputs ending trailDropped_ before its
  // newest: the end taps below kNegligibleTap in every phase are dropped.
  std::size_t firstKept_ = 0;
  std::size_t trailDropped_ = 0;
  std::size_t keptTaps_ = 0;
  std::size_t groupTaps_ = 0;      // rows of every group table: keptTaps_ + widest group spread
  std::vector<float> tableStore_;  // group tables for every phase a group can start at, or
  std::vector<TabledGroup> tabled_;  // empty when there are too many: then ...
  float* blockTables_ = nullptr;   // ... one table per group of a batch, made as needed
  std::vector<float> store_;       // input samples, oldest first; finite beyond stored_ too
  std::size_t stored_;             // valid samples in store_
  // The group of the next output: its first output's newest input and phase, its entry in
  // tabled_, and how many of its lanes went out already.
  std::size_t groupNewest_;
  std::uint64_t groupPhase_ = 0;
  std::size_t groupEntry_ = 0;
  std::size_t lanesDone_ = 0;
};
