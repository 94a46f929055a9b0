// Band-limited sample-rate conversion of a mono float stream to 16 kHz s16, streaming.
//
// Output frame m is the input, low-pass filtered, at the instant m / 16 kHz minus a fixed
// delay; the first output frame belongs to the first input frame (the filter history
// starts as silence). The filter and the phase are exact integer arithmetic from call to
// call, so the output never depends on how the input was cut into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/convert/filter_prototypes.h"

class PolyphaseResampler {
 public:
  // Empty (none) unless 8000 <= inputRateHz <= 384000.
  static std::unique_ptr<PolyphaseResampler> make(double inputRateHz);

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
  PolyphaseResampler(const FilterPrototype& prototype, double gridPointsPerInput, Ratio ratio);
  void fillTaps(std::uint64_t phase, float* taps);
  const float* tapsFor(std::uint64_t phase);

  const FilterPrototype& prototype_;
  double gridPointsPerInput_;
  Ratio ratio_;
  std::size_t taps_;
  std::vector<double> tapScratch_;  // fillTaps() works in double, without allocating
  std::vector<float> table_;       // taps_ per phase when the phases are few; else empty
  std::vector<float> phaseTaps_;   // the current phase's taps when there is no table
  std::vector<float> store_;       // input samples, oldest first
  std::size_t stored_;             // valid samples in store_
  std::size_t newest_;             // store_ index of the newest input the next output uses
  std::uint64_t phase_ = 0;        // where the next output falls after that input
};
