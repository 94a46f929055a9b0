// How many planes a layout has, and how many channels each holds, read the same from a
// format and from the stream description it makes, and a PCM buffer is laid out by them.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"
#include "platform/stream_description.h"

namespace {

struct LayoutCase {
  std::uint32_t channels;
  bool interleaved;
  std::uint32_t planes;             // written out by hand
  std::uint32_t channelsPerPlane;   // written out by hand
};

constexpr LayoutCase kLayouts[] = {
    {1, true, 1, 1}, {1, false, 1, 1}, {2, true, 1, 2},
    {2, false, 2, 1}, {6, true, 1, 6}, {6, false, 6, 1},
};

TEST(PlaneCount, FormatDescriptionAndBufferAgree) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << (c.interleaved ? "interleaved" : "planar"));
    const AudioFormat format(SampleType::kFloat32, 48000, c.channels, c.interleaved);
    EXPECT_EQ(format.bufferCount(), c.planes);
    EXPECT_EQ(format.channelsPerBuffer(), c.channelsPerPlane);
    EXPECT_EQ(format.streamDescription().planeCount(), c.planes);
    EXPECT_EQ(planeCount(c.channels, c.interleaved), c.planes);

    const auto buffer = PcmBuffer::make(format, 4);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(buffer->audioBufferList().buffers.size(), c.planes);
    for (const AudioBufferView& view : buffer->audioBufferList().buffers) {
      EXPECT_EQ(view.numberChannels, c.channelsPerPlane);
    }
  }
}

TEST(PlaneCount, DescriptionWithoutChannelsHasNoPlanesUnlessInterleaved) {
  StreamDescription description;
  description.mFormatFlags = kFormatFlagIsFloat | kFormatFlagIsNonInterleaved;
  EXPECT_EQ(description.planeCount(), 0u);
  description.mFormatFlags = kFormatFlagIsFloat;
  EXPECT_EQ(description.planeCount(), 1u);
}

}  // namespace
