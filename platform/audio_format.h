// Audio formats: what a PCM buffer holds and how it is laid out.
//
// Glossary used across the audio code:
//   sample      one value of one channel at one instant (f32 = 32-bit float, f64, s16 =
//               signed 16-bit, s24 = signed 24-bit packed in 3 bytes, s32)
//   frame       one sample of every channel at one instant
//   interleaved frames stored one after another in a single buffer (L R L R ...);
//               otherwise one buffer per channel (L L ... / R R ...)
//
// Formats are immutable after creation and shared by reference count, so any thread may
// read one.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/stream_description.h"

enum class SampleType { kFloat32, kFloat64, kInt16, kInt24, kInt32 };

// Values match the platform's common-format constants.
enum class CommonFormat : std::uint32_t { kFloat32 = 1, kFloat64 = 2, kInt16 = 3, kInt32 = 4 };

// Largest channel count a format can describe; more is treated as a corrupt description.
inline constexpr std::uint32_t kMaxFormatChannels = 64;

class AudioFormat {
 public:
  // Empty (none) when the arguments describe nothing we can lay out in memory: zero or
  // absurd channel counts, an unknown common format. The sample rate is not judged here.
  static std::shared_ptr<const AudioFormat> fromCommon(CommonFormat format, double sampleRateHz,
                                                       std::uint32_t channels, bool interleaved);
  // Empty (none) unless the description is native-endian linear PCM of a known sample type
  // with consistent byte counts.
  static std::shared_ptr<const AudioFormat> fromStreamDescription(const StreamDescription& description);

  AudioFormat(SampleType type, double sampleRateHz, std::uint32_t channels, bool interleaved);

  double sampleRate() const { return sampleRateHz_; }
  std::uint32_t channelCount() const { return channels_; }
  SampleType sampleType() const { return type_; }
  bool isInterleaved() const { return interleaved_; }

  std::uint32_t bytesPerSample() const;
  // Buffers (planes) a PCM buffer of this format has: 1 when interleaved, else one per channel.
  std::uint32_t bufferCount() const { return planeCount(channels_, interleaved_); }
  // Channels in each of those buffers: all of them when interleaved, else one.
  std::uint32_t channelsPerBuffer() const { return interleaved_ ? channels_ : 1; }
  std::uint32_t bytesPerFrameInBuffer() const;
  StreamDescription streamDescription() const;

 private:
  SampleType type_;
  double sampleRateHz_;
  std::uint32_t channels_;
  bool interleaved_;
};

std::uint32_t bytesPerSample(SampleType type);
