// The SSE2 kernel path: the baseline of every x86-64, so it needs no run-time check.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/pcm_rounding.h"

namespace {

// Four outputs' accumulators to one vector of their sums, each summed as
// (lane 0 + lane 1) + (lane 2 + lane 3) whatever its position.
__m128 sumEach(__m128 a0, __m128 a1, __m128 a2, __m128 a3) {
  _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
  return _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3));
}

// Eight outputs per pass, one accumulator each: eight independent chains hide the add
// latency, and the loop is bound by its two loads per multiply instead.
void dotRows(const float* const* taps, const float* const* windows, std::size_t rowTaps, std::size_t count,
             float* sums) {
  for (std::size_t g = 0; g < count; g += kOutputsPerPass) {
    const float* const* t = taps + g;
    const float* const* w = windows + g;
    __m128 acc[8];
#pragma GCC unroll 8
    for (__m128& a : acc) a = _mm_setzero_ps();
    for (std::size_t k = 0; k < rowTaps; k += 4) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        acc[j] = _mm_add_ps(acc[j], _mm_mul_ps(_mm_loadu_ps(t[j] + k), _mm_loadu_ps(w[j] + k)));
      }
    }
    _mm_storeu_ps(sums + g, sumEach(acc[0], acc[1], acc[2], acc[3]));
    _mm_storeu_ps(sums + g + 4, sumEach(acc[4], acc[5], acc[6], acc[7]));
  }
}

// The rule of pcm_rounding.h without branches. Scaling by 32768 is exact in float and
// saturating first keeps the conversion in range; the fraction left after truncation is
// exact too, so comparing it with +-0.5 decides ties away from zero with no double.
__m128i roundFour(__m128 in) {
  const __m128 scaled = _mm_mul_ps(in, _mm_set1_ps(32768.0f));
  const __m128 ordered = _mm_cmpord_ps(scaled, scaled);  // false for NaN
  // maxps returns its second operand for a NaN, so NaN becomes -32768 here and 0 below.
  const __m128 clamped = _mm_min_ps(_mm_max_ps(scaled, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
  __m128i whole = _mm_cvttps_epi32(clamped);
  const __m128 fraction = _mm_sub_ps(clamped, _mm_cvtepi32_ps(whole));
  whole = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f))));
  whole = _mm_add_epi32(whole, _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f))));
  return _mm_and_si128(whole, _mm_castps_si128(ordered));
}

}  // namespace

void roundBlockSse2(const float* in, std::size_t count, std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i packed = _mm_packs_epi32(roundFour(_mm_loadu_ps(in + i)), roundFour(_mm_loadu_ps(in + i + 4)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  for (; i < count; ++i) out[i] = roundToInt16(in[i]);
}

const ConverterKernels kSse2Kernels{dotRows, roundBlockSse2};
#endif
