/*
 * Synthesises sine tones and packs them as PCM sample buffers for scripted audio. toneFrames
 * computes interleaved doubles, pcmBuffer turns them into bytes with a matching description, and
 * toneBuffers chains the two to cut one long tone into pieces. No state is kept between calls.
 */
#include "tests/process/audio_buffers.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace scenario {
namespace {

void appendSample(std::vector<std::byte>& out, double value, std::uint32_t bits, bool isFloat) {
  auto append = [&out](const void* data, std::size_t bytes) {
    const auto* b = static_cast<const std::byte*>(data);
    out.insert(out.end(), b, b + bytes);
  };
  if (isFloat && bits == 32) {
    const auto v = static_cast<float>(value);
    append(&v, 4);
  } else if (isFloat) {
    append(&value, 8);
  } else {
    // Full scale is 2^(bits - 1). For 16 bits, 0.5 becomes 16384, while 1.0 gives 32768 and is
    // clamped to 32767, the largest value that fits.
    const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
    const double clamped = std::fmax(-scale, std::fmin(scale - 1, std::round(value * scale)));
    const auto v = static_cast<std::int32_t>(clamped);
    append(&v, bits / 8);  // little-endian: the low bytes come first
  }
}

}  // namespace

std::vector<double> toneFrames(const ToneSpec& tone, std::int64_t first, std::int64_t count) {
  std::vector<double> frames;
  frames.reserve(static_cast<std::size_t>(count) * tone.channels);
  for (std::int64_t i = first; i < first + count; ++i) {
    // The phase comes from the absolute index i, not from the position in the buffer, so a piece
    // starting at frame 480 carries on exactly where frames 0 to 479 ended.
    const double value = tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequencyHz * static_cast<double>(i) / tone.rateHz);
    for (std::uint32_t c = 0; c < tone.channels; ++c) frames.push_back(value * (1.0 - 0.25 * c));
  }
  return frames;
}

sim::ScriptedBuffer pcmBuffer(const std::vector<double>& interleaved, double rateHz, std::uint32_t channels,
                              std::uint32_t bitsPerChannel, bool isFloat, bool interleavedLayout) {
  const std::size_t frames = interleaved.size() / channels;
  std::vector<std::byte> bytes;
  bytes.reserve(interleaved.size() * bitsPerChannel / 8);
  if (interleavedLayout) {
    for (double v : interleaved) appendSample(bytes, v, bitsPerChannel, isFloat);
  } else {
    for (std::uint32_t c = 0; c < channels; ++c) {
      // Planar layout: all frames of channel 0, then all of channel 1. With two channels, frame 3
      // of channel 1 is read from index 7.
      for (std::size_t f = 0; f < frames; ++f) appendSample(bytes, interleaved[f * channels + c], bitsPerChannel, isFloat);
    }
  }
  return sim::audioBuffer(sim::pcmDescription(rateHz, channels, bitsPerChannel, isFloat, interleavedLayout),
                          std::move(bytes));
}

std::vector<sim::ScriptedBuffer> toneBuffers(const ToneSpec& tone, std::int64_t framesEach, int count) {
  std::vector<sim::ScriptedBuffer> buffers;
  for (int i = 0; i < count; ++i) {
    buffers.push_back(pcmBuffer(toneFrames(tone, i * framesEach, framesEach), tone.rateHz, tone.channels, 32, true, true));
  }
  return buffers;
}

sim::Script withBuffers(std::vector<sim::ScriptedBuffer> buffers) {
  sim::Script script;
  script.buffers = std::move(buffers);
  return script;
}

}  // namespace scenario
