/*
 * Turns float test signals into encoded input buffers, feeds them to a converter and gathers the
 * 16-bit samples it returns. A signal passes through makeBuffer, which quantises or copies each
 * sample into the layout asked for, then through run, which makes one convert() call per chunk and
 * appends what comes out. The kernel path is shared mutable state read by makeConverter, so it has
 * to be chosen before the converter is made.
 */
#include "converter_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "platform/convert/converter_paths.h"

namespace harness {
namespace {

template <typename T>
void store(std::byte* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// Scaling in double keeps the upper limit exact even at 32 bits, where a float could not hold
// 2147483647. At 16 bits, 1.0 scales to 32768 and is clamped to 32767, while -1.0 gives -32768
// unclamped.
std::int64_t quantise(float v, int bits) {
  const double scale = std::ldexp(1.0, bits - 1);
  const double r = std::nearbyint(static_cast<double>(v) * scale);
  return static_cast<std::int64_t>(std::clamp(r, -scale, scale - 1.0));
}

void encode(SampleType type, float v, std::byte* p) {
  switch (type) {
    case SampleType::kFloat32: return store(p, v);
    case SampleType::kFloat64: return store(p, static_cast<double>(v));
    case SampleType::kInt16: return store(p, static_cast<std::int16_t>(quantise(v, 16)));
    case SampleType::kInt32: return store(p, static_cast<std::int32_t>(quantise(v, 32)));
    case SampleType::kInt24: {
      // Going through unsigned wraps negatives modulo 2^32, so the low three bytes are the 24-bit
      // two's complement value, stored lowest byte first: -2 becomes fe ff ff.
      const auto bits = static_cast<std::uint32_t>(quantise(v, 24));
      for (int i = 0; i < 3; ++i) p[i] = static_cast<std::byte>((bits >> (8 * i)) & 0xffu);
      return;
    }
  }
}

}  // namespace

namespace {
KernelPath path = fastestKernelPath();
}  // namespace

void useKernelPath(KernelPath chosen) { path = chosen; }
KernelPath kernelPath() { return path; }

std::shared_ptr<AudioConverter> makeConverter(const AudioFormat& format) {
  return makeResamplingConverterOn(path, format, outputFormat());
}

const AudioFormat& outputFormat() {
  static const AudioFormat format(SampleType::kInt16, 16000.0, 1, true);
  return format;
}

std::unique_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, const Channels& channels, std::size_t start,
                                      std::size_t frames) {
  // Zero frames still allocate room for one; the frame length set next keeps the buffer empty.
  auto buffer = PcmBuffer::make(format, static_cast<std::uint32_t>(std::max<std::size_t>(frames, 1)));
  buffer->setFrameLength(static_cast<std::uint32_t>(frames));
  const std::size_t bytes = format.bytesPerSample();
  auto& views = buffer->mutableAudioBufferList().buffers;
  for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
    // Interleaved channels share the first view, each starting one sample after the previous;
    // planar channels have a view each. The loop below does not check bounds, so every channel
    // must hold at least start + frames samples.
    auto* base = static_cast<std::byte*>(format.isInterleaved() ? views[0].data : views[c].data);
    if (format.isInterleaved()) base += c * bytes;
    for (std::size_t i = 0; i < frames; ++i) {
      encode(format.sampleType(), channels[c][start + i], base + i * format.bytesPerFrameInBuffer());
    }
  }
  return buffer;
}

std::vector<std::size_t> oneBuffer(std::size_t total) { return {total}; }

// 1000 frames in chunks of 480 give 480, 480, 40. A zero total gives no chunks, and `chunk` must
// not be zero.
std::vector<std::size_t> fixedChunks(std::size_t total, std::size_t chunk) {
  std::vector<std::size_t> chunks(total / chunk, chunk);
  if (total % chunk != 0) chunks.push_back(total % chunk);
  return chunks;
}

std::vector<std::size_t> randomChunks(std::size_t total, std::size_t maxChunk, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(1, maxChunk);
  std::vector<std::size_t> chunks;
  for (std::size_t done = 0; done < total;) {
    // The last draw is cut to what remains, so the chunks add up to exactly `total`.
    chunks.push_back(std::min(size(random), total - done));
    done += chunks.back();
  }
  return chunks;
}

std::vector<std::int16_t> run(AudioConverter& converter, const std::vector<AudioFormat>& formats,
                              const Channels& channels, const std::vector<std::size_t>& chunks) {
  std::vector<std::int16_t> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::size_t frames = chunks[i];
    const AudioFormat& format = formats[i % formats.size()];
    const std::unique_ptr<PcmBuffer> input = makeBuffer(format, channels, start, frames);
    start += frames;
    // At 44100 Hz, 480 frames give 174.15, cut to 174, plus 64 spare.
    const auto capacity = static_cast<std::uint32_t>(static_cast<double>(frames) * 16000.0 / format.sampleRate()) + 64;
    const std::unique_ptr<PcmBuffer> output = PcmBuffer::make(outputFormat(), capacity);
    bool fed = false;
    std::optional<PlatformError> error;
    const ConverterOutputStatus status =
        converter.convert(*output, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
          // A repeated request within the same call gets no data and a null buffer, so no chunk is
          // fed twice.
          s = fed ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
          const PcmBuffer* given = fed ? nullptr : input.get();
          fed = true;
          return given;
        });
    // A failed expectation does not stop the loop; the frames produced are still appended.
    EXPECT_EQ(status, ConverterOutputStatus::kInputRanDry) << (error ? error->localizedDescription : "");
    const std::int16_t* samples = output->int16ChannelData()[0];
    out.insert(out.end(), samples, samples + output->frameLength());
  }
  return out;
}

std::vector<std::int16_t> convert(const AudioFormat& format, const Channels& channels) {
  const std::shared_ptr<AudioConverter> converter = makeConverter(format);
  if (!converter) {
    ADD_FAILURE() << "converter declined " << format.sampleRate() << " Hz";
    return {};
  }
  // The first channel sets the length, so there must be at least one and no other may be shorter.
  return run(*converter, {format}, channels, fixedChunks(channels[0].size(), 480));
}

std::vector<float> sine(double rateHz, double frequencyHz, double amplitude, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    // Each phase is computed from n rather than accumulated, so rounding errors do not build up
    // over a long tone.
    out[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(n) / rateHz));
  }
  return out;
}

std::vector<std::int16_t> convertMono(double rateHz, const std::vector<float>& samples) {
  return convert(AudioFormat(SampleType::kFloat32, rateHz, 1, true), Channels{samples});
}

}  // namespace harness
