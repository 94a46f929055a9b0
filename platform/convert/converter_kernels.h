// The converter's inner loops, one set per kernel path (kernel_path.h). They are pure
// arithmetic on memory the resampler owns; any thread may call them.
//
// Every path computes each output on its own, in an order fixed by the path alone, so an
// output never depends on which other outputs shared its pass: that keeps the output the
// same however the input is cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/convert/kernel_path.h"

// Outputs computed together in one pass over the taps; the resampler hands the dot kernel
// whole groups. Tap rows are a multiple of kTapMultiple long, so no loop has a scalar tail.
constexpr std::size_t kOutputsPerPass = 8;
constexpr std::size_t kTapMultiple = 8;

struct ConverterKernels {
  // sums[j] = sum over k < rowTaps of taps[j][k] * windows[j][k], for j < count; count is a
  // multiple of kOutputsPerPass and rowTaps of kTapMultiple.
  void (*dotRows)(const float* const* taps, const float* const* windows, std::size_t rowTaps, std::size_t count,
                  float* sums);
  // out[i] = roundToInt16(in[i]) (pcm_rounding.h), for every float including NaN and
  // infinities, without a branch per sample.
  void (*roundBlock)(const float* in, std::size_t count, std::int16_t* out);
};

// `path` must be one of runnableKernelPaths().
const ConverterKernels& kernelsFor(KernelPath path);

extern const ConverterKernels kPortableKernels;
#if defined(__x86_64__)
extern const ConverterKernels kSse2Kernels;
extern const ConverterKernels kAvx2FmaKernels;
void roundBlockSse2(const float* in, std::size_t count, std::int16_t* out);
#endif
