// The NEON kernel path: AArch64's Advanced SIMD, which every arm64 processor has, so it is
// chosen when the program is built for arm64, with no run-time check.
#if defined(__aarch64__)
#include <arm_neon.h>

#include "platform/convert/converter_kernels.h"
#include "platform/convert/sample_reader.h"

namespace {

constexpr std::size_t kLanes = 8;

// A group's eight lanes are two vectors; four partial sums per vector (input frames i mod
// 4) make eight independent FMA chains, enough for two FMA pipes of four cycles' latency,
// out of 32 registers. An FMA takes its input frame straight from a lane of the window
// vector (fmla by element), so four frames cost one load and no shuffles.

// Rows [from, to) of a group's table, four at a time, into the halves that have taps there.
template <bool kLow, bool kHigh>
inline void feedRows(float32x4_t (&lo)[4], float32x4_t (&hi)[4], const float* lowTable, const float* highTable,
                     const float* window, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; i += 4) {
    const float32x4_t frames = vld1q_f32(window + i);
    const float* l = lowTable + 4 * i;
    const float* h = highTable + 4 * i;
    if constexpr (kLow) {
      lo[0] = vfmaq_laneq_f32(lo[0], vld1q_f32(l), frames, 0);
      lo[1] = vfmaq_laneq_f32(lo[1], vld1q_f32(l + 4), frames, 1);
      lo[2] = vfmaq_laneq_f32(lo[2], vld1q_f32(l + 8), frames, 2);
      lo[3] = vfmaq_laneq_f32(lo[3], vld1q_f32(l + 12), frames, 3);
    }
    if constexpr (kHigh) {
      hi[0] = vfmaq_laneq_f32(hi[0], vld1q_f32(h), frames, 0);
      hi[1] = vfmaq_laneq_f32(hi[1], vld1q_f32(h + 4), frames, 1);
      hi[2] = vfmaq_laneq_f32(hi[2], vld1q_f32(h + 8), frames, 2);
      hi[3] = vfmaq_laneq_f32(hi[3], vld1q_f32(h + 12), frames, 3);
    }
  }
}

void dotGroups(const float* const* tables, const float* const* windows, const RowSplit* splits, std::size_t groupTaps,
               std::size_t groups, float* sums) {
  for (std::size_t g = 0; g < groups; ++g) {
    float32x4_t lo[4], hi[4];
    for (int r = 0; r < 4; ++r) lo[r] = hi[r] = vdupq_n_f32(0.0f);
    const RowSplit& split = splits[g];
    const float* lowTable = tables[g];
    const float* highTable = lowTable + 4 * (split.bothTo - split.bothFrom);
    feedRows<true, false>(lo, hi, lowTable, highTable, windows[g], 0, split.bothFrom);
    feedRows<true, true>(lo, hi, lowTable, highTable, windows[g], split.bothFrom, split.bothTo);
    feedRows<false, true>(lo, hi, lowTable, highTable, windows[g], split.bothTo, groupTaps);
    vst1q_f32(sums + kLanes * g, vaddq_f32(vaddq_f32(lo[0], lo[1]), vaddq_f32(lo[2], lo[3])));
    vst1q_f32(sums + kLanes * g + 4, vaddq_f32(vaddq_f32(hi[0], hi[1]), vaddq_f32(hi[2], hi[3])));
  }
}

// The rule of pcm_rounding.h in three instructions. Scaling by 32768 is exact in float;
// FCVTAS rounds to nearest with ties away from zero, saturates to the int32 range (an
// infinity too) and makes NaN 0; SQXTN then saturates to int16.
int16x4_t roundFour(float32x4_t in) { return vqmovn_s32(vcvtaq_s32_f32(vmulq_n_f32(in, 32768.0f))); }

void roundBlock(const float* in, std::size_t count, std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    vst1q_s16(out + i, vcombine_s16(roundFour(vld1q_f32(in + i)), roundFour(vld1q_f32(in + i + 4))));
  }
  for (; i < count; ++i) out[i] = vget_lane_s16(roundFour(vdupq_n_f32(in[i])), 0);
}

// Four frames at a time, split into left and right by the load itself; the same additions
// and the same exact halving as the baseline reader, so the result is bit-identical to it.
// A sample whose exponent bits are all set is NaN or infinite and counts as 0.
void downmixStereoF32Neon(const std::byte* interleaved, std::size_t frames, float* out) {
  const auto* samples = reinterpret_cast<const float*>(interleaved);
  const uint32x4_t exponent = vdupq_n_u32(0x7f800000);
  const auto finiteOnly = [exponent](float32x4_t v) {
    const uint32x4_t bits = vreinterpretq_u32_f32(v);
    const uint32x4_t special = vceqq_u32(vandq_u32(bits, exponent), exponent);
    return vreinterpretq_f32_u32(vbicq_u32(bits, special));
  };
  std::size_t i = 0;
  for (; i + 4 <= frames; i += 4) {
    const float32x4x2_t pair = vld2q_f32(samples + 2 * i);
    vst1q_f32(out + i, vmulq_n_f32(vaddq_f32(finiteOnly(pair.val[0]), finiteOnly(pair.val[1])), 0.5f));
  }
  if (i < frames) downmixStereoF32(interleaved + 8 * i, frames - i, out + i);
}

}  // namespace

const ConverterKernels kNeonKernels{kLanes, dotGroups, roundBlock, downmixStereoF32Neon};
#endif
