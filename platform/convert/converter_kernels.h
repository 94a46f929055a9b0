// The converter's inner loops, one set per kernel path (kernel_path.h). They are pure
// arithmetic on memory the resampler owns; any thread may call them.
//
// Outputs are made in groups of consecutive frames, one SIMD lane each. A lane's sum
// runs over its group's table in a fixed order and only adds exact zeros (0 * a finite
// sample) outside its own taps, so an output never depends on which call made its group or
// on the input its neighbours read: that keeps the output the same however the input is cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/convert/kernel_path.h"

// Group tables are a multiple of kTapMultiple rows long, so no loop has a scalar tail.
constexpr std::size_t kMaxOutputsPerGroup = 16;
constexpr std::size_t kTapMultiple = 8;

// Where the two vectors of a group's lanes both have taps: rows [0, bothFrom) of the table
// are zero in the second vector, rows [bothTo, groupTaps) in the first. Both are multiples
// of kTapMultiple, and bothFrom <= bothTo.
struct RowSplit {
  std::size_t bothFrom;
  std::size_t bothTo;
};

struct ConverterKernels {
  // Outputs per group (n below), one lane each: what fills the path's registers best.
  std::size_t outputsPerGroup;
  // Lanes in the first of a group's two vectors (RowSplit).
  std::size_t lanesPerVector;
  // For each group g < groups and lane l < n:
  //   sums[n g + l] = sum over i < groupTaps of tables[g][n i + l] * windows[g][i].
  // A table holds, per input frame of the group's window, the tap each lane applies to it
  // (zero where a lane's own window does not reach), so one broadcast input frame feeds all
  // lanes. groupTaps is a multiple of kTapMultiple; every window value is finite. A kernel
  // may skip the products that splits[g] marks as zero: they change no sum.
  void (*dotGroups)(const float* const* tables, const float* const* windows, const RowSplit* splits,
                    std::size_t groupTaps, std::size_t groups, float* sums);
  // out[i] = roundToInt16(in[i]) (pcm_rounding.h), for every float including NaN and
  // infinities, without a branch per sample.
  void (*roundBlock)(const float* in, std::size_t count, std::int16_t* out);
  // Interleaved f32 stereo frames to mono: out[i] = (left + right) * 0.5, a non-finite
  // sample counting as 0; bit-identical on every path.
  void (*downmixStereoF32)(const std::byte* interleaved, std::size_t frames, float* out);
};

// `path` must be one of runnableKernelPaths().
const ConverterKernels& kernelsFor(KernelPath path);

extern const ConverterKernels kPortableKernels;
#if defined(__x86_64__)
extern const ConverterKernels kSse2Kernels;
extern const ConverterKernels kAvx2FmaKernels;
void roundBlockSse2(const float* in, std::size_t count, std::int16_t* out);
#endif
