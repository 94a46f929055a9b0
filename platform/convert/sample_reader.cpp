#include "platform/convert/sample_reader.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// memcpy instead of casts: buffer memory carries no alignment or type guarantee.
template <typename T>
T loadRaw(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// A NaN or infinity would spread through every output the filter window touches.
float finiteOrZero(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

struct LoadF32 {
  static float load(const std::byte* p) { return finiteOrZero(loadRaw<float>(p)); }
};
struct LoadF64 {
  static float load(const std::byte* p) { return finiteOrZero(static_cast<float>(loadRaw<double>(p))); }
};
struct LoadS16 {
  static float load(const std::byte* p) { return static_cast<float>(loadRaw<std::int16_t>(p)) * 0x1p-15f; }
};
struct LoadS24 {
  static float load(const std::byte* p) {
    const auto b = [p](int i) { return static_cast<std::uint32_t>(std::to_integer<std::uint8_t>(p[i])); };
    // Little-endian packed; shifting into the top of an int32 restores the sign.
    const auto raw = static_cast<std::int32_t>((b(0) << 8) | (b(1) << 16) | (b(2) << 24));
    return static_cast<float>(raw >> 8) * 0x1p-23f;
  }
};
struct LoadS32 {
  static float load(const std::byte* p) { return static_cast<float>(loadRaw<std::int32_t>(p)) * 0x1p-31f; }
};

// Channel by channel rather than frame by frame: the same additions in the same order for
// both layouts, so interleaved and planar copies of a signal convert bit-identically.
template <typename Loader>
void readChannels(const PcmBuffer& buffer, float* out) {
  const AudioFormat& format = buffer.format();
  const std::uint32_t channels = format.channelCount();
  const std::uint32_t frames = buffer.frameLength();
  const std::size_t sampleBytes = format.bytesPerSample();
  const std::size_t stride = format.bytesPerFrameInBuffer();
  const auto& views = buffer.audioBufferList().buffers;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const auto* base = static_cast<const std::byte*>(format.isInterleaved() ? views[0].data : views[c].data);
    if (format.isInterleaved()) base += c * sampleBytes;
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float sample = Loader::load(base + i * stride);
      out[i] = c == 0 ? sample : out[i] + sample;
    }
  }
  if (channels == 1) return;
  const auto count = static_cast<float>(channels);
  for (std::uint32_t i = 0; i < frames; ++i) out[i] /= count;
}

}  // namespace

// The layout every capture delivers (interleaved f32 stereo) in one pass: the same sums
// as readChannels(), and halving is exact, so the result is bit-identical to it.
void downmixStereoF32(const std::byte* bytes, std::size_t frames, float* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four frames at a time; a sample whose exponent bits are all set is NaN or infinite.
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  const auto finiteOnly = [exponent](__m128 v) {
    const __m128i bits = _mm_castps_si128(v);
    const __m128i special = _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent);
    return _mm_castsi128_ps(_mm_andnot_si128(special, bits));
  };
  for (; i + 4 <= frames; i += 4) {
    const __m128 a = finiteOnly(_mm_loadu_ps(reinterpret_cast<const float*>(bytes + 8 * i)));
    const __m128 b = finiteOnly(_mm_loadu_ps(reinterpret_cast<const float*>(bytes + 8 * i + 16)));
    const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_add_ps(left, right), _mm_set1_ps(0.5f)));
  }
#endif
  for (; i < frames; ++i) out[i] = (LoadF32::load(bytes + 8 * i) + LoadF32::load(bytes + 8 * i + 4)) * 0.5f;
}

void readMono(const PcmBuffer& buffer, float* out, const ConverterKernels& kernels) {
  const AudioFormat& format = buffer.format();
  if (format.sampleType() == SampleType::kFloat32 && format.isInterleaved() && format.channelCount() == 2) {
    return kernels.downmixStereoF32(static_cast<const std::byte*>(buffer.audioBufferList().buffers[0].data),
                                    buffer.frameLength(), out);
  }
  switch (buffer.format().sampleType()) {
    case SampleType::kFloat32: return readChannels<LoadF32>(buffer, out);
    case SampleType::kFloat64: return readChannels<LoadF64>(buffer, out);
    case SampleType::kInt16: return readChannels<LoadS16>(buffer, out);
    case SampleType::kInt24: return readChannels<LoadS24>(buffer, out);
    case SampleType::kInt32: return readChannels<LoadS32>(buffer, out);
  }
}
