#include "platform/convert/sample_reader.h"

#include <cmath>
#include <cstddef>
#include <cstring>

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

void readMono(const PcmBuffer& buffer, float* out) {
  switch (buffer.format().sampleType()) {
    case SampleType::kFloat32: return readChannels<LoadF32>(buffer, out);
    case SampleType::kFloat64: return readChannels<LoadF64>(buffer, out);
    case SampleType::kInt16: return readChannels<LoadS16>(buffer, out);
    case SampleType::kInt24: return readChannels<LoadS24>(buffer, out);
    case SampleType::kInt32: return readChannels<LoadS32>(buffer, out);
  }
}
