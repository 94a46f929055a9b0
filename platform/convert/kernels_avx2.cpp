// The AVX2+FMA kernel path, taken only when the CPU has both (kernel_path.cpp). The target
// attribute, not a compiler flag for the file, limits the wide instructions to these
// functions, so nothing shared with the rest of the program can pick them up.
#if defined(__x86_64__)
#include <immintrin.h>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/sample_reader.h"

namespace {

constexpr std::size_t kLanes = 16;

// A group's sixteen lanes are two vectors, so each input frame spread across a vector feeds
// two FMAs: half the shuffles per FMA of an eight-lane group. Four partial sums per vector
// (input frames i mod 4) make eight independent FMA chains, enough for two FMA units of
// four cycles' latency, and leave registers for the input; eight per vector would spill.
// Each FMA needs one aligned table load; the input frames come eight to a load and are
// spread by shuffles, which measured faster than a broadcast load per frame. Where a half
// has no taps, nothing of it is stored or computed.

// One input frame, spread across a vector, into the halves of a row that have taps there.
template <bool kLow, bool kHigh>
__attribute__((target("avx2,fma"), always_inline)) inline void feed(__m256& low, __m256& high, __m256 frame,
                                                                      const float* lowRow, const float* highRow) {
  if constexpr (kLow) low = _mm256_fmadd_ps(_mm256_load_ps(lowRow), frame, low);
  if constexpr (kHigh) high = _mm256_fmadd_ps(_mm256_load_ps(highRow), frame, high);
}

// Rows [from, to) of a group's table, eight at a time.
template <bool kLow, bool kHigh>
__attribute__((target("avx2,fma"), always_inline)) inline void feedRows(__m256 (&low)[4], __m256 (&high)[4],
                                                                          const float* lowTable, const float* highTable,
                                                                          const float* window, std::size_t from,
                                                                          std::size_t to) {
  for (std::size_t i = from; i < to; i += 8) {
    const __m256 frames = _mm256_loadu_ps(window + i);
    const __m256 firstFour = _mm256_permute2f128_ps(frames, frames, 0x00);
    const __m256 lastFour = _mm256_permute2f128_ps(frames, frames, 0x11);
    const float* l = lowTable + 8 * i;
    const float* h = highTable + 8 * i;
    feed<kLow, kHigh>(low[0], high[0], _mm256_permute_ps(firstFour, 0x00), l, h);
    feed<kLow, kHigh>(low[1], high[1], _mm256_permute_ps(firstFour, 0x55), l + 8, h + 8);
    feed<kLow, kHigh>(low[2], high[2], _mm256_permute_ps(firstFour, 0xaa), l + 16, h + 16);
    feed<kLow, kHigh>(low[3], high[3], _mm256_permute_ps(firstFour, 0xff), l + 24, h + 24);
    feed<kLow, kHigh>(low[0], high[0], _mm256_permute_ps(lastFour, 0x00), l + 32, h + 32);
    feed<kLow, kHigh>(low[1], high[1], _mm256_permute_ps(lastFour, 0x55), l + 40, h + 40);
    feed<kLow, kHigh>(low[2], high[2], _mm256_permute_ps(lastFour, 0xaa), l + 48, h + 48);
    feed<kLow, kHigh>(low[3], high[3], _mm256_permute_ps(lastFour, 0xff), l + 56, h + 56);
  }
}

__attribute__((target("avx2,fma"))) void dotGroups(const float* const* tables, const float* const* windows,
                                                   const RowSplit* splits, std::size_t groupTaps, std::size_t groups,
                                                   float* sums) {
  for (std::size_t g = 0; g < groups; ++g) {
    __m256 low[4], high[4];  // lanes 0-7 and 8-15
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) low[r] = high[r] = _mm256_setzero_ps();
    const RowSplit& split = splits[g];
    const float* lowTable = tables[g];
    const float* highTable = lowTable + 8 * (split.bothTo - split.bothFrom);
    feedRows<true, false>(low, high, lowTable, highTable, windows[g], 0, split.bothFrom);
    feedRows<true, true>(low, high, lowTable, highTable, windows[g], split.bothFrom, split.bothTo);
    feedRows<false, true>(low, high, lowTable, highTable, windows[g], split.bothTo, groupTaps);
    _mm256_storeu_ps(sums + kLanes * g, _mm256_add_ps(_mm256_add_ps(low[0], low[1]), _mm256_add_ps(low[2], low[3])));
    _mm256_storeu_ps(sums + kLanes * g + 8,
                     _mm256_add_ps(_mm256_add_ps(high[0], high[1]), _mm256_add_ps(high[2], high[3])));
  }
}

// Eight frames at a time; the same additions and the same exact halving as the baseline
// reader, so the result is bit-identical to it. A sample whose exponent bits are all set is
// NaN or infinite and counts as 0.
__attribute__((target("avx2,fma"))) void downmixStereoF32Avx2(const std::byte* interleaved, std::size_t frames,
                                                          float* out) {
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  const auto* samples = reinterpret_cast<const float*>(interleaved);
  std::size_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    __m256i first = _mm256_castps_si256(_mm256_loadu_ps(samples + 2 * i));
    __m256i second = _mm256_castps_si256(_mm256_loadu_ps(samples + 2 * i + 8));
    first = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(first, exponent), exponent), first);
    second = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(second, exponent), exponent), second);
    // Pairwise sums come out as frames 0 1 4 5 | 2 3 6 7; one lane-crossing permute puts
    // them in order.
    const __m256 sums = _mm256_hadd_ps(_mm256_castsi256_ps(first), _mm256_castsi256_ps(second));
    const __m256 ordered = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sums), 0xd8));
    _mm256_storeu_ps(out + i, _mm256_mul_ps(ordered, _mm256_set1_ps(0.5f)));
  }
  if (i < frames) downmixStereoF32(interleaved + 8 * i, frames - i, out + i);
}

// The SSE2 rule (kernels_sse2.cpp), eight at a time.
__attribute__((target("avx2,fma"))) __m256i roundEight(__m256 in) {
  const __m256 scaled = _mm256_mul_ps(in, _mm256_set1_ps(32768.0f));
  const __m256 ordered = _mm256_cmp_ps(scaled, scaled, _CMP_ORD_Q);  // false for NaN
  // maxps returns its second operand for a NaN, so NaN becomes -32768 here and 0 below.
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(scaled, _mm256_set1_ps(-32768.0f)), _mm256_set1_ps(32767.0f));
  __m256i whole = _mm256_cvttps_epi32(clamped);
  const __m256 fraction = _mm256_sub_ps(clamped, _mm256_cvtepi32_ps(whole));
  whole = _mm256_sub_epi32(whole, _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
  whole = _mm256_add_epi32(whole, _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(-0.5f), _CMP_LE_OQ)));
  return _mm256_and_si256(whole, _mm256_castps_si256(ordered));
}

__attribute__((target("avx2,fma"))) void roundBlockAvx2(const float* in, std::size_t count, std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    // Packing works within each 128-bit half; one permute puts the four quarters in order.
    const __m256i packed = _mm256_packs_epi32(roundEight(_mm256_loadu_ps(in + i)), roundEight(_mm256_loadu_ps(in + i + 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(packed, 0xd8));
  }
  roundBlockSse2(in + i, count - i, out + i);
}

}  // namespace

const ConverterKernels kAvx2FmaKernels{kLanes, dotGroups, roundBlockAvx2, downmixStereoF32Avx2};
#endif
