// The portable kernel path: plain C++ for any CPU, and the yardstick the vector paths are
// tested against.
#include <cstddef>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/pcm_rounding.h"
#include "platform/convert/sample_reader.h"

namespace {

constexpr std::size_t kLanes = 8;

// Each lane keeps four partial sums (input frames i mod 4), added in input order and
// combined pairwise at the end: the same operations in the same order as the SSE2 path,
// so the two agree bit for bit where the compiler does not fuse multiply and add.
// The row splits are not used: the rows they mark add exact zeros.
void dotGroups(const float* const* tables, const float* const* windows, const RowSplit*, std::size_t groupTaps,
               std::size_t groups, float* sums) {
  for (std::size_t g = 0; g < groups; ++g) {
    const float* table = tables[g];
    const float* window = windows[g];
    float partial[4][kLanes] = {};
    for (std::size_t i = 0; i < groupTaps; i += 4) {
      for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          partial[r][l] += table[kLanes * (i + r) + l] * window[i + r];
        }
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      sums[kLanes * g + l] = (partial[0][l] + partial[1][l]) + (partial[2][l] + partial[3][l]);
    }
  }
}

void roundBlock(const float* in, std::size_t count, std::int16_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = roundToInt16(in[i]);
}

}  // namespace

const ConverterKernels kPortableKernels{kLanes, 4, dotGroups, roundBlock, downmixStereoF32};
