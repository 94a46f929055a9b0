// The AVX2+FMA kernel path, taken only when the CPU has both (kernel_path.cpp). The target
// attribute, not a compiler flag for the file, limits the wide instructions to these
// functions, so nothing shared with the rest of the program can pick them up.
#if defined(__x86_64__)
#include <immintrin.h>

#include "platform/convert/converter_kernels.h"

namespace {

// A group's eight lanes are one vector; eight partial sums (input frames i mod 8) make
// eight independent FMA chains, enough for two FMA units of four cycles' latency. Each FMA
// needs one aligned table load; the input frames it broadcasts come eight to a load and
// are spread by shuffles, which measured faster than a broadcast load per FMA.
__attribute__((target("avx2,fma"))) void dotGroups(const float* const* tables, const float* const* windows,
                                                   std::size_t groupTaps, std::size_t groups, float* sums) {
  for (std::size_t g = 0; g < groups; ++g) {
    const float* table = tables[g];
    const float* window = windows[g];
    __m256 acc[8];
#pragma GCC unroll 8
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (std::size_t i = 0; i < groupTaps; i += 8) {
      const __m256 frames = _mm256_loadu_ps(window + i);
      const __m256 low = _mm256_permute2f128_ps(frames, frames, 0x00);
      const __m256 high = _mm256_permute2f128_ps(frames, frames, 0x11);
      const float* taps = table + kOutputsPerPass * i;
      acc[0] = _mm256_fmadd_ps(_mm256_load_ps(taps), _mm256_permute_ps(low, 0x00), acc[0]);
      acc[1] = _mm256_fmadd_ps(_mm256_load_ps(taps + 8), _mm256_permute_ps(low, 0x55), acc[1]);
      acc[2] = _mm256_fmadd_ps(_mm256_load_ps(taps + 16), _mm256_permute_ps(low, 0xaa), acc[2]);
      acc[3] = _mm256_fmadd_ps(_mm256_load_ps(taps + 24), _mm256_permute_ps(low, 0xff), acc[3]);
      acc[4] = _mm256_fmadd_ps(_mm256_load_ps(taps + 32), _mm256_permute_ps(high, 0x00), acc[4]);
      acc[5] = _mm256_fmadd_ps(_mm256_load_ps(taps + 40), _mm256_permute_ps(high, 0x55), acc[5]);
      acc[6] = _mm256_fmadd_ps(_mm256_load_ps(taps + 48), _mm256_permute_ps(high, 0xaa), acc[6]);
      acc[7] = _mm256_fmadd_ps(_mm256_load_ps(taps + 56), _mm256_permute_ps(high, 0xff), acc[7]);
    }
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])),
                                     _mm256_add_ps(_mm256_add_ps(acc[4], acc[5]), _mm256_add_ps(acc[6], acc[7])));
    _mm256_storeu_ps(sums + kOutputsPerPass * g, sum);
  }
}

}  // namespace

// Rounding is a small share of the time; the SSE2 rule serves this path too.
const ConverterKernels kAvx2FmaKernels{dotGroups, roundBlockSse2};
#endif
