// The portable kernel path: plain C++ for any CPU, and the yardstick the vector paths are
// tested against.
#include <cstddef>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/pcm_rounding.h"

namespace {

// Eight independent partial sums, combined pairwise: the same order as the vector paths'
// lanes, and enough independence for a compiler to vectorise without reassociating.
float dot(const float* taps, const float* window, std::size_t n) {
  float sums[8] = {};
  for (std::size_t i = 0; i < n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) sums[j] += taps[i + j] * window[i + j];
  }
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

void dotRows(const float* const* taps, const float* const* windows, std::size_t rowTaps, std::size_t count,
             float* sums) {
  for (std::size_t j = 0; j < count; ++j) sums[j] = dot(taps[j], windows[j], rowTaps);
}

void roundBlock(const float* in, std::size_t count, std::int16_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = roundToInt16(in[i]);
}

}  // namespace

const ConverterKernels kPortableKernels{dotRows, roundBlock};
