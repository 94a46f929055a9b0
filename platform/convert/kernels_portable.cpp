// The portable kernel path: plain C++ for any CPU, and the yardstick the vector paths are
// tested against.
#include <cstddef>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/pcm_rounding.h"
#include "platform/convert/sample_reader.h"

namespace {

constexpr std::size_t kLanes = 8;
constexpr std::size_t kWidth = kLanes / 2;  // lanes per vector

// Each lane keeps four partial sums (input frames i mod 4), added in input order and
// combined pairwise at the end: the same operations in the same order as the SSE2 path,
// so the two agree bit for bit where the compiler does not fuse multiply and add.
// Rows [from, to) of one vector of lanes, partial[r][kFirst] on. The sums stay in a local
// array while the loop runs: the compiler cannot tell that the table never overlaps them.
template <std::size_t kFirst>
void feedRows(float (&partial)[4][kLanes], const float* table, const float* window, std::size_t from, std::size_t to) {
  float acc[4][kWidth];
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t u = 0; u < kWidth; ++u) acc[r][u] = partial[r][kFirst + u];
  }
  for (std::size_t i = from; i < to; i += 4) {
#pragma GCC unroll 4
    for (std::size_t r = 0; r < 4; ++r) {
      for (std::size_t u = 0; u < kWidth; ++u) acc[r][u] += table[kWidth * (i + r) + u] * window[i + r];
    }
  }
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t u = 0; u < kWidth; ++u) partial[r][kFirst + u] = acc[r][u];
  }
}

void dotGroups(const float* const* tables, const float* const* windows, const RowSplit* splits, std::size_t groupTaps,
               std::size_t groups, float* sums) {
  for (std::size_t g = 0; g < groups; ++g) {
    const RowSplit& split = splits[g];
    float partial[4][kLanes] = {};
    // The first vector's stored rows start at row 0, the second's at bothFrom.
    feedRows<0>(partial, tables[g], windows[g], 0, split.bothTo);
    feedRows<kWidth>(partial, tables[g] + kWidth * (split.bothTo - split.bothFrom), windows[g], split.bothFrom,
                     groupTaps);
    for (std::size_t l = 0; l < kLanes; ++l) {
      sums[kLanes * g + l] = (partial[0][l] + partial[1][l]) + (partial[2][l] + partial[3][l]);
    }
  }
}

void roundBlock(const float* in, std::size_t count, std::int16_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = roundToInt16(in[i]);
}

}  // namespace

const ConverterKernels kPortableKernels{kLanes, dotGroups, roundBlock, downmixStereoF32};
