// The converter's inner loops, one set per kernel path (kernel_path.h). They are pure
// arithmetic on memory the resampler owns; any thread may call them.
//
// Outputs are made in groups of consecutive frames, one SIMD lane each. A lane's sum
// runs over its group's table in a fixed order, and where the table holds zeros for it, it
// adds exact zeros (0 * a finite sample) or nothing, which is the same; so an output never
// depends on which call made its group or on the input its neighbours read: that keeps the
// output the same however the input is cut.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/convert/kernel_path.h"

// Group tables are a multiple of kTapMultiple rows long, so no loop has a scalar tail.
constexpr std::size_t kMaxOutputsPerGroup = 16;
constexpr std::size_t kTapMultiple = 8;

// A group's lanes are two vectors of half of them each. Its table rows run over the
// group's window, one per input frame, and hold the tap each lane applies to that frame
// (zero where a lane's own window does not reach), so one broadcast input frame feeds a
// whole row. A vector has no taps at all before the window of its first lane starts or
// after that of its last lane ends, and those rows are not stored: the first vector's rows
// [0, bothTo) come first, then the second vector's rows [bothFrom, groupTaps).
struct RowSplit {
  std::size_t bothFrom;  // the second vector's first stored row
  std::size_t bothTo;    // one past the first vector's last stored row
};

struct ConverterKernels {
  // Outputs per group (n below), one lane each: what fills the path's registers best; two
  // vectors of n / 2 lanes.
  std::size_t outputsPerGroup;
  // For each group g < groups and lane l < n, with v = n / 2, s = splits[g],
  // w = windows[g], first = tables[g] and second = first + v (s.bothTo - s.bothFrom):
  //   sums[n g + l] = sum over i < s.bothTo of first[v i + l] * w[i]              (l < v)
  //   sums[n g + l] = sum over s.bothFrom <= i < groupTaps of second[v i + l - v] * w[i]  (l >= v)
  // Both bounds and groupTaps are multiples of kTapMultiple, bothFrom <= bothTo, and every
  // window value is finite.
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
#if defined(__aarch64__)
extern const ConverterKernels kNeonKernels;
#endif
