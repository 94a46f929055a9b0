// The AVX2+FMA kernel path, taken only when the CPU has both (kernel_path.cpp). The target
// attribute, not a compiler flag for the file, limits the wide instructions to these
// functions, so nothing shared with the rest of the program can pick them up.
#if defined(__x86_64__)
#include <immintrin.h>

#include "platform/convert/converter_kernels.h"

namespace {

// Eight outputs' accumulators to one vector of their sums; every output's eight lanes are
// summed as ((0+1)+(2+3)) + ((4+5)+(6+7)) whatever its position.
__attribute__((target("avx2,fma"))) __m256 sumEach(const __m256* a) {
  const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  return _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
}

// Eight outputs per pass, one fused multiply-add chain each: eight chains cover the FMA
// latency, leaving the two loads per FMA as the limit.
__attribute__((target("avx2,fma"))) void dotRows(const float* const* taps, const float* const* windows,
                                                 std::size_t rowTaps, std::size_t count, float* sums) {
  for (std::size_t g = 0; g < count; g += kOutputsPerPass) {
    const float* const* t = taps + g;
    const float* const* w = windows + g;
    __m256 acc[8];
#pragma GCC unroll 8
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (std::size_t k = 0; k < rowTaps; k += 8) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(t[j] + k), _mm256_loadu_ps(w[j] + k), acc[j]);
    }
    _mm256_storeu_ps(sums + g, sumEach(acc));
  }
}

}  // namespace

// Rounding is a small share of the time; the SSE2 rule serves this path too.
const ConverterKernels kAvx2FmaKernels{dotRows, roundBlockSse2};
#endif
