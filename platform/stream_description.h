// The record that describes how a stream's PCM is laid out in memory.
// The field names follow the long-standing audio-record convention so the
// mapping to other platforms stays obvious.
#pragma once

#include <cstdint>

// 'lpcm': the only format identifier a StreamDescription can be made into an AudioFormat from.
inline constexpr std::uint32_t kLinearPcmFormatId = 0x6C70636Du;

inline constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// Planes (separate runs of sample memory) a buffer of `channels` channels has: one holding
// every channel when interleaved, one per channel otherwise. The one place this is worked
// out; StreamDescription::planeCount() and AudioFormat::bufferCount() apply it.
constexpr std::uint32_t planeCount(std::uint32_t channels, bool interleaved) { return interleaved ? 1 : channels; }

struct StreamDescription {
  double mSampleRate = 0;              // frames per second
  std::uint32_t mFormatID = 0;         // kLinearPcmFormatId for PCM
  std::uint32_t mFormatFlags = 0;      // kFormatFlag* bits
  std::uint32_t mBytesPerPacket = 0;   // equal to mBytesPerFrame for PCM
  std::uint32_t mFramesPerPacket = 0;  // 1 for PCM
  std::uint32_t mBytesPerFrame = 0;    // per buffer: one channel's sample when non-interleaved
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;

  // The planes a buffer in this layout has, by its flags and channel count (0 when it names
  // no channels and is non-interleaved).
  std::uint32_t planeCount() const {
    return ::planeCount(mChannelsPerFrame, (mFormatFlags & kFormatFlagIsNonInterleaved) == 0);
  }

  bool operator==(const StreamDescription&) const = default;
};
