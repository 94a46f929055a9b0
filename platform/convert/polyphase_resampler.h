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
  static std::unique_ptr<PolyphaseResampler> make(double inputRateHz, KernelPath path);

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
  // Outputs gathered for one call of the dot kernel; their sums live on the stack.
  static constexpr std::size_t kBlockOutputs = 64;

  PolyphaseResampler(const FilterPrototype& prototype, double gridPointsPerInput, Ratio ratio,
                     const ConverterKernels& kernels);
  void fillTaps(std::uint64_t phase, float* taps);
  void trimAndTable();
  void fillRow(std::uint64_t phase, float* row);
  const float* rowFor(std::uint64_t phase, std::size_t slot);
  std::size_t gather(std::size_t wanted, const float** rows, const float** windows);

  const FilterPrototype& prototype_;
  double gridPointsPerInput_;
  Ratio ratio_;
  const ConverterKernels& kernels_;
  std::size_t taps_;               // the filter's span in input frames, as designed
  std::size_t stepFrames_;         // ratio_.inputStep as whole input frames ...
  std::uint64_t stepRemainder_;    // ... and what is left, in 1/phases of a frame
  std::vector<double> tapScratch_;  // fillTaps() works in double, without allocating
  std::vector<float> fullTaps_;    // one phase's taps_ taps, for building rows
  // What the kernels read: per phase rowTaps_ taps in input order, the negligible end
  // taps (below kNegligibleTap in every phase) dropped and zeros put in front up to a
  // multiple of kTapMultiple. The newest rowTaps_ + trailDropped_ inputs feed an output.
  std::size_t firstKept_ = 0;
  std::size_t trailDropped_ = 0;
  std::size_t rowTaps_ = 0;
  std::vector<float> tableStore_;  // rowTaps_ per phase when the phases are few; else empty
  float* table_ = nullptr;         // the first row in tableStore_, on a cache line
  std::vector<float> blockRows_;   // without a table: one row per output of a block
  std::vector<float> store_;       // input samples, oldest first
  std::size_t stored_;             // valid samples in store_
  std::size_t newest_;             // store_ index of the newest input the next output uses
  std::uint64_t phase_ = 0;        // where the next output falls after that input
};
