// AudioStreamBasicDescription → StreamDescription, field by field.
#include "platform/macos/stream_description_copy.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// CoreAudio's record as its reference gives it (developer.apple.com/documentation/
// coreaudiotypes/audiostreambasicdescription): Float64, then eight UInt32 in this order,
// mReserved last.
struct BasicDescriptionFields {
  double mSampleRate;
  std::uint32_t mFormatID;
  std::uint32_t mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
};

TEST(MacosStreamDescriptionCopy, EveryFieldLandsInItsNamesake) {
  // Each field a different value, so that two fields swapped cannot pass.
  const BasicDescriptionFields basic{48000.5, 0x6C70636D, 0x29, 4, 1, 8, 2, 32, 0xDEAD};
  const StreamDescription got = macos::streamDescriptionFrom(basic);
  EXPECT_EQ(got.mSampleRate, 48000.5);
  EXPECT_EQ(got.mFormatID, 0x6C70636Du);
  EXPECT_EQ(got.mFormatFlags, 0x29u);
  EXPECT_EQ(got.mBytesPerPacket, 4u);
  EXPECT_EQ(got.mFramesPerPacket, 1u);
  EXPECT_EQ(got.mBytesPerFrame, 8u);
  EXPECT_EQ(got.mChannelsPerFrame, 2u);
  EXPECT_EQ(got.mBitsPerChannel, 32u);
}

TEST(MacosStreamDescriptionCopy, TheFormatScreenCaptureKitIsBelievedToDeliverReadsAsFloatPlanes) {
  // Float32, packed, non-interleaved stereo at 48 kHz: kAudioFormatFlagIsFloat (1) |
  // IsPacked (8) | IsNonInterleaved (32); 4 bytes per frame per plane.
  const BasicDescriptionFields basic{48000, 0x6C70636D, 1 | 8 | 32, 4, 1, 4, 2, 32, 0};
  const StreamDescription got = macos::streamDescriptionFrom(basic);
  EXPECT_EQ(got.mFormatFlags & kFormatFlagIsFloat, kFormatFlagIsFloat);
  EXPECT_EQ(got.mFormatFlags & kFormatFlagIsNonInterleaved, kFormatFlagIsNonInterleaved);
  EXPECT_EQ(got.planeCount(), 2u);
}

}  // namespace
