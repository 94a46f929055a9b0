// Writes the seed corpus: buffers as capture streams really send them (48 and 44.1 kHz
// float stereo in 10 ms pieces, planar, integer formats, many channels), format changes
// mid-stream, and the awkward things a platform may still hand over (non-finite samples,
// odd rates, counts that do not match the bytes, buffers not ready or not audio).
// Usage: write_seed_corpus DIR
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/audio_format.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using fuzz::BufferRecord;
using fuzz::FuzzCase;

// `frames` of a sine in `type`, `channels` per frame, interleaved or planar.
std::vector<std::byte> toneBytes(SampleType type, double rate, std::uint32_t channels, bool interleaved,
                                 std::uint32_t frames, std::uint32_t firstFrame) {
  const AudioFormat format(type, rate, channels, interleaved);
  const std::uint32_t sampleBytes = format.bytesPerSample();
  std::vector<std::byte> bytes(std::size_t{frames} * channels * sampleBytes);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double value = 0.5 * std::sin(2 * M_PI * 997 * (firstFrame + f) / (std::isfinite(rate) && rate > 0 ? rate : 48000));
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::size_t index = interleaved ? std::size_t{f} * channels + c : std::size_t{c} * frames + f;
      std::byte* at = bytes.data() + index * sampleBytes;
      switch (type) {
        case SampleType::kFloat32: { const auto v = static_cast<float>(value); std::memcpy(at, &v, 4); break; }
        case SampleType::kFloat64: std::memcpy(at, &value, 8); break;
        case SampleType::kInt16: { const auto v = static_cast<std::int16_t>(value * 32767); std::memcpy(at, &v, 2); break; }
        case SampleType::kInt24: { const auto v = static_cast<std::int32_t>(value * 8388607); std::memcpy(at, &v, 3); break; }
        case SampleType::kInt32: { const auto v = static_cast<std::int32_t>(value * 2147483647.0); std::memcpy(at, &v, 4); break; }
      }
    }
  }
  return bytes;
}

BufferRecord tone(SampleType type, double rate, std::uint32_t channels, bool interleaved, std::uint32_t frames,
                  std::uint32_t firstFrame = 0) {
  BufferRecord record;
  record.description = AudioFormat(type, rate, channels, interleaved).streamDescription();
  record.description->mSampleRate = rate;
  record.claimedFrames = frames;
  record.payload = toneBytes(type, rate, channels, interleaved, frames, firstFrame);
  return record;
}

FuzzCase stream(std::uint8_t path, std::vector<BufferRecord> buffers) { return FuzzCase{path, std::move(buffers)}; }

std::vector<BufferRecord> pieces(SampleType type, double rate, std::uint32_t channels, bool interleaved,
                                 std::uint32_t frames, int count) {
  std::vector<BufferRecord> out;
  for (int i = 0; i < count; ++i) out.push_back(tone(type, rate, channels, interleaved, frames, frames * i));
  return out;
}

BufferRecord withSamplesReplaced(BufferRecord record, float value, std::size_t every) {
  for (std::size_t i = 0; i + 4 <= record.payload.size(); i += 4 * every) std::memcpy(&record.payload[i], &value, 4);
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<std::string, FuzzCase>> seeds;
  for (std::uint8_t path = 0; path < 3; ++path) {
    const std::string suffix = "-path" + std::to_string(path);
    seeds.push_back({"f32-stereo-48k" + suffix, stream(path, pieces(SampleType::kFloat32, 48000, 2, true, 480, 4))});
    seeds.push_back({"f32-stereo-44k1" + suffix, stream(path, pieces(SampleType::kFloat32, 44100, 2, true, 441, 4))});
  }
  seeds.push_back({"f32-planar-48k", stream(1, pieces(SampleType::kFloat32, 48000, 2, false, 480, 3))});
  seeds.push_back({"s16-stereo-48k", stream(1, pieces(SampleType::kInt16, 48000, 2, true, 480, 3))});
  seeds.push_back({"s24-mono-96k", stream(1, pieces(SampleType::kInt24, 96000, 1, true, 960, 2))});
  seeds.push_back({"s32-stereo-22k05", stream(1, pieces(SampleType::kInt32, 22050, 2, true, 220, 3))});
  seeds.push_back({"f64-stereo-48k", stream(1, pieces(SampleType::kFloat64, 48000, 2, true, 480, 2))});
  seeds.push_back({"f32-64ch-planar", stream(2, {tone(SampleType::kFloat32, 48000, 64, false, 64)})});
  {
    std::vector<BufferRecord> changes = pieces(SampleType::kFloat32, 48000, 2, true, 480, 2);
    changes.push_back(tone(SampleType::kFloat32, 44100, 2, true, 441));
    changes.push_back(tone(SampleType::kFloat32, 44100, 1, true, 441));
    changes.push_back(tone(SampleType::kInt16, 44100, 1, true, 441));
    changes.push_back(tone(SampleType::kFloat32, 48000, 2, false, 480));
    seeds.push_back({"format-changes", stream(2, changes)});
  }
  {
    const BufferRecord base = tone(SampleType::kFloat32, 48000, 2, true, 480);
    seeds.push_back({"non-finite-samples",
                     stream(2, {withSamplesReplaced(base, std::numeric_limits<float>::quiet_NaN(), 7),
                                withSamplesReplaced(base, std::numeric_limits<float>::infinity(), 5),
                                withSamplesReplaced(base, -std::numeric_limits<float>::infinity(), 3),
                                withSamplesReplaced(base, 1e30f, 2), withSamplesReplaced(base, 1e-40f, 1)})});
  }
  {
    std::vector<BufferRecord> odd;
    for (double rate : {0.0, -48000.0, nan, inf, -inf, 1e-310, 1e300, 7999.0, 384001.0, 48000.5}) {
      odd.push_back(tone(SampleType::kFloat32, rate, 2, true, 480));
    }
    seeds.push_back({"odd-rates", stream(0, odd)});
  }
  {
    BufferRecord notReady = tone(SampleType::kFloat32, 48000, 2, true, 480);
    notReady.ready = false;
    BufferRecord screen = notReady;
    screen.ready = true;
    screen.audio = false;
    BufferRecord noFormat = screen;
    noFormat.audio = true;
    noFormat.hasFormatDescription = false;
    BufferRecord noDescription = noFormat;
    noDescription.hasFormatDescription = true;
    noDescription.description.reset();
    BufferRecord empty = tone(SampleType::kFloat32, 48000, 2, true, 0);
    BufferRecord overclaimed = tone(SampleType::kFloat32, 48000, 2, true, 480);
    overclaimed.claimedFrames = 1 << 20;
    BufferRecord negative = overclaimed;
    negative.claimedFrames = -480;
    BufferRecord huge = overclaimed;
    huge.claimedFrames = std::int64_t{1} << 40;
    BufferRecord fallback = tone(SampleType::kFloat32, 48000, 2, true, 480);
    fallback.description->mChannelsPerFrame = 0;
    fallback.description->mFormatFlags |= kFormatFlagIsNonInterleaved;
    fallback.description->mFormatID = 0;
    seeds.push_back({"dropped-buffers",
                     stream(1, {notReady, screen, noFormat, noDescription, empty, overclaimed, negative, huge, fallback,
                                tone(SampleType::kFloat32, 48000, 2, true, 480)})});
  }
  {
    // Timed buffers: late first audio, a gap, a span delivered twice, a drifting device,
    // and times before the start.
    std::vector<BufferRecord> timed = pieces(SampleType::kFloat32, 48000, 2, true, 480, 8);
    const std::int16_t at[] = {250, 260, 900, 910, 905, 930, -20, 940};
    for (std::size_t i = 0; i < timed.size(); ++i) timed[i].capturedAtMilliseconds = at[i];
    seeds.push_back({"timed-buffers", stream(1, timed)});
  }
  for (const auto& [name, fuzzCase] : seeds) {
    const std::vector<std::uint8_t> bytes = fuzz::encode(fuzzCase);
    const std::string path = std::string(argv[1]) + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), argv[1]);
  return 0;
}
