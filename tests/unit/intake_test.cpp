// What intake makes of a buffer's stream description, and how big a block conversion
// makes room for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/pcm_output.h"
#include "audio/sample_intake.h"
#include "platform/sim/sim_script.h"

namespace {

// One row of the table below. When `expectFormat` is false the loop skips the remaining checks, so
// `type`, `channels` and `interleaved` are then mere placeholders.
struct FormatCase {
  const char* what;
  StreamDescription description;
  bool expectFormat;
  SampleType type;
  std::uint32_t channels;
  bool interleaved;
};

StreamDescription withFlags(StreamDescription d, std::uint32_t set, std::uint32_t clear) {
  // Clearing comes after setting, so a bit named in both `set` and `clear` ends up cleared.
  d.mFormatFlags = (d.mFormatFlags | set) & ~clear;
  return d;
}
StreamDescription withChannels(StreamDescription d, std::uint32_t channels) {
  // The byte sizes keep their old values, so the result may contradict itself; the rows with 0 and
  // 1000 channels rely on the fallback to cope with that.
  d.mChannelsPerFrame = channels;
  return d;
}
StreamDescription withFormatId(StreamDescription d, std::uint32_t id) {
  d.mFormatID = id;
  return d;
}

TEST(InputFormat, OwnLayoutOrFloatFallback) {
  const StreamDescription f32 = sim::pcmDescription(48000, 2, 32, true, true);
  const StreamDescription s16 = sim::pcmDescription(44100, 2, 16, false, true);
  const StreamDescription s24 = sim::pcmDescription(48000, 2, 24, false, false);
  const StreamDescription f64 = sim::pcmDescription(96000, 6, 64, true, false);
  const FormatCase cases[] = {
      {"f32 interleaved", f32, true, SampleType::kFloat32, 2, true},
      {"s16 interleaved", s16, true, SampleType::kInt16, 2, true},
      {"s24 planar", s24, true, SampleType::kInt24, 2, false},
      {"f64 planar", f64, true, SampleType::kFloat64, 6, false},
      // Descriptions we cannot lay out fall back to f32 at the same rate and channels.
      {"big-endian s16", withFlags(s16, kFormatFlagIsBigEndian, 0), true, SampleType::kFloat32, 2, true},
      {"not PCM", withFormatId(f32, 0x61616320), true, SampleType::kFloat32, 2, true},
      {"no channels, planar", withFlags(withChannels(f32, 0), kFormatFlagIsNonInterleaved, 0), true,
       SampleType::kFloat32, 1, false},
      {"no channels, interleaved", withChannels(f32, 0), true, SampleType::kFloat32, 1, true},
      {"absurd channels", withChannels(f32, 1000), false, SampleType::kFloat32, 0, false},
  };
  for (const FormatCase& c : cases) {
    const auto format = inputFormatFor(c.description);
    ASSERT_EQ(format != nullptr, c.expectFormat) << c.what;
    if (!format) continue;
    EXPECT_EQ(format->sampleType(), c.type) << c.what;
    EXPECT_EQ(format->channelCount(), c.channels) << c.what;
    EXPECT_EQ(format->isInterleaved(), c.interleaved) << c.what;
    // The rate must come through unchanged even where the sample type fell back to f32.
    EXPECT_EQ(format->sampleRate(), c.description.mSampleRate) << c.what;
  }
}

TEST(InputFormat, DescriptionsThatCannotBeLaidOutAreDeclined) {
  StreamDescription wrongFrameBytes = sim::pcmDescription(48000, 2, 32, true, true);
  // Two interleaved 32-bit channels need 8 bytes a frame; 4 has room for one.
  wrongFrameBytes.mBytesPerFrame = 4;
  StreamDescription zeroBytes = sim::pcmDescription(48000, 2, 32, true, true);
  zeroBytes.mBytesPerFrame = zeroBytes.mBytesPerPacket = 0;
  StreamDescription oddBits = sim::pcmDescription(48000, 2, 32, false, true);
  oddBits.mBitsPerChannel = 20;
  StreamDescription floatAndInteger = withFlags(sim::pcmDescription(48000, 2, 32, true, true), kFormatFlagIsSignedInteger, 0);
  // Unlike inputFormatFor above, fromStreamDescription has no f32 fallback: it returns null for a
  // layout it cannot represent.
  for (const StreamDescription& d : {wrongFrameBytes, zeroBytes, oddBits, floatAndInteger}) {
    EXPECT_EQ(AudioFormat::fromStreamDescription(d), nullptr);
  }
  // The rate is not the format's concern.
  EXPECT_NE(AudioFormat::fromStreamDescription(sim::pcmDescription(0.0, 2, 32, true, true)), nullptr);
}

struct CapacityCase {
  std::uint32_t frames;
  double hz;
  std::optional<std::uint32_t> capacity;
};

TEST(OutputCapacity, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The values follow frames * 16000 / hz, truncated toward zero, plus 64. 960 frames at 48000 Hz
  // give 320 + 64 = 384; 440 at 44100 Hz give 159.6, cut to 159, + 64 = 223. At -48000 Hz one
  // frame gives -0.33, cut to 0, hence 64. There is no capacity when the quotient is not finite
  // (rate 0 or NaN) or exceeds 32 bits: 4294967295 frames at 8000 Hz would double.
  const CapacityCase cases[] = {
      {960, 48000.0, 384},  {1, 48000.0, 64},     {2, 48000.0, 64},         {3, 48000.0, 65},
      {441, 44100.0, 224},  {440, 44100.0, 223},  {480, 8000.0, 1024},      {4294967295u, 48000.0, 1431655829u},
      {1, 0.0, std::nullopt}, {1, nan, std::nullopt}, {1, -48000.0, 64},   {4294967295u, 8000.0, std::nullopt},
      {1, 1e-300, std::nullopt},
  };
  for (const CapacityCase& c : cases) {
    EXPECT_EQ(outputCapacityFrames(c.frames, c.hz), c.capacity) << c.frames << " frames at " << c.hz;
  }
}

}  // namespace
