// The SSE2 kernel path: the baseline of every x86-64, so it needs no run-time check.
#if defined(__x86_64__)
#include <emmintrin.h>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/pcm_rounding.h"
#include "platform/convert/sample_reader.h"

namespace {

constexpr std::size_t kLanes = 8;

// A group's eight lanes are two vectors; four partial sums per vector (input frames i mod
// 4) make eight independent add chains, enough to hide the add latency. One input frame
// feeds both vectors, so each multiply needs one table load and a quarter of an input load.

// Rows [from, to) of a group's table, four at a time, into the halves that have taps there.
template <bool kLow, bool kHigh>
inline void feedRows(__m128 (&lo)[4], __m128 (&hi)[4], const float* lowTable, const float* highTable,
                     const float* window, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; i += 4) {
    // Four input frames per load, spread by shuffles rather than loaded one by one.
    const __m128 frames = _mm_loadu_ps(window + i);
    const __m128 x[4] = {_mm_shuffle_ps(frames, frames, 0x00), _mm_shuffle_ps(frames, frames, 0x55),
                         _mm_shuffle_ps(frames, frames, 0xaa), _mm_shuffle_ps(frames, frames, 0xff)};
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      if constexpr (kLow) lo[r] = _mm_add_ps(lo[r], _mm_mul_ps(_mm_load_ps(lowTable + 4 * (i + r)), x[r]));
      if constexpr (kHigh) hi[r] = _mm_add_ps(hi[r], _mm_mul_ps(_mm_load_ps(highTable + 4 * (i + r)), x[r]));
    }
  }
}

void dotGroups(const float* const* tables, const float* const* windows, const RowSplit* splits, std::size_t groupTaps,
               std::size_t groups, float* sums) {
  for (std::size_t g = 0; g < groups; ++g) {
    __m128 lo[4], hi[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) lo[r] = hi[r] = _mm_setzero_ps();
    const RowSplit& split = splits[g];
    const float* lowTable = tables[g];
    const float* highTable = lowTable + 4 * (split.bothTo - split.bothFrom);
    feedRows<true, false>(lo, hi, lowTable, highTable, windows[g], 0, split.bothFrom);
    feedRows<true, true>(lo, hi, lowTable, highTable, windows[g], split.bothFrom, split.bothTo);
    feedRows<false, true>(lo, hi, lowTable, highTable, windows[g], split.bothTo, groupTaps);
    _mm_storeu_ps(sums + kLanes * g, _mm_add_ps(_mm_add_ps(lo[0], lo[1]), _mm_add_ps(lo[2], lo[3])));
    _mm_storeu_ps(sums + kLanes * g + 4, _mm_add_ps(_mm_add_ps(hi[0], hi[1]), _mm_add_ps(hi[2], hi[3])));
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

const ConverterKernels kSse2Kernels{kLanes, dotGroups, roundBlockSse2, downmixStereoF32};
#endif
