// Hand-written tables: the float-to-s16 rule, the channel mix, the formats the converter
// declines, and the input-callback protocol with its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "converter_harness.h"
#include "platform/convert/converter_kernels.h"
#include "platform/convert/pcm_rounding.h"
#include "platform/convert/sample_reader.h"
#include "platform/convert/converter_paths.h"

namespace {

// One s16 step on the float scale. It is a power of two, so the multiples in the table below are
// exact floats and the half-step cases are true ties.
constexpr float kLsb = 1.0f / 32768.0f;

TEST(ConverterTables, FloatToS16Rounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    float in;
    std::int16_t out;
  };
  // Ties go away from zero (0.5 steps to 1, -2.5 steps to -3), values out of range clamp, and NaN
  // becomes 0. The nextafter rows sit one float short of a tie and must give 0: adding 0.5 in
  // float and truncating would give 1, because that sum itself rounds up to 1.0.
  const Row rows[] = {
      {0.0f, 0},         {-0.0f, 0},           {1.0f, 32767},           {-1.0f, -32768},
      {1.5f, 32767},     {-3.0f, -32768},      {inf, 32767},            {-inf, -32768},
      {nan, 0},          {1e-30f, 0},          {-1e-30f, 0},            {0.5f * kLsb, 1},
      {-0.5f * kLsb, -1}, {1.5f * kLsb, 2},    {-2.5f * kLsb, -3},      {std::nextafter(0.5f * kLsb, 0.0f), 0},
      {std::nextafter(-0.5f * kLsb, 0.0f), 0}, {32766.5f * kLsb, 32767}, {-32767.5f * kLsb, -32768},
      {0.25f, 8192},     {-0.25f, -8192},      {kLsb, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(roundToInt16(r.in), r.out) << "input " << r.in;
  // The kernel path's block rounding keeps the same rule, in its vector part and its tail:
  // rotated by eight, every row lands in the vector part of the widest path once.
  const std::size_t count = std::size(rows);
  // With 22 rows and vectors of 8 or 16, positions 16 to 21 form the tail. The shift of eight
  // moves rows 16 to 21 to positions 8 to 13, inside the vector part, and puts rows 2 to 7 in the
  // tail.
  for (std::size_t shift : {std::size_t{0}, std::size_t{8}}) {
    std::vector<float> in;
    std::vector<std::int16_t> expected;
    for (std::size_t i = 0; i < count; ++i) {
      in.push_back(rows[(i + shift) % count].in);
      expected.push_back(rows[(i + shift) % count].out);
    }
    std::vector<std::int16_t> out(in.size());
    kernelsFor(harness::kernelPath()).roundBlock(in.data(), in.size(), out.data());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], expected[i]) << "block input " << in[i];
  }
}

// Packs the channels into a buffer of the given sample type and layout, then reads it back through
// the mono mix of the kernel path under test. Channel 0 sets the frame count, so there must be at
// least one channel and all should be equally long.
std::vector<float> readFrames(SampleType type, bool interleaved, const harness::Channels& channels) {
  const AudioFormat format(type, 48000, static_cast<std::uint32_t>(channels.size()), interleaved);
  const auto buffer = harness::makeBuffer(format, channels, 0, channels[0].size());
  std::vector<float> mono(channels[0].size());
  readMono(*buffer, mono.data(), kernelsFor(harness::kernelPath()));
  return mono;
}

TEST(ConverterTables, ChannelsAreAveraged) {
  const float a = 0.3f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    harness::Channels in;
    std::vector<float> out;
  };
  // Results are compared exactly, not within a tolerance, and for both layouts. A NaN adds 0 to
  // the sum but its channel still counts in the divisor: NaN and 0.5 give 0.25, not 0.5.
  const Row rows[] = {
      {{{a, -a}, {a, -a}}, {a, -a}},                          // (a, a) -> a
      {{{a, -0.7f}, {-a, 0.7f}}, {0.0f, 0.0f}},               // (a, -a) -> 0
      {{{1.0f, -1.0f}, {1.0f, -1.0f}}, {1.0f, -1.0f}},        // full scale stays full scale
      {{{0.6f}, {0.0f}, {0.3f}}, {0.3f}},                     // three channels
      {{{nan}, {0.5f}}, {0.25f}},                             // a NaN sample counts as 0
      {{{0.5f}, {-0.25f}, {0.25f}, {0.5f}}, {0.25f}},         // four channels
  };
  for (const Row& r : rows) {
    for (bool interleaved : {true, false}) EXPECT_EQ(readFrames(SampleType::kFloat32, interleaved, r.in), r.out);
  }
  // Interleaved stereo has a reader of its own on each path, eight or four frames at a
  // time: non-finite samples in the vector body and in the tail count as 0 there too.
  const float inf = std::numeric_limits<float>::infinity();
  // Eleven frames leave three for the tail whether the reader takes eight or four at a time.
  // Frames 1, 3 and 4 put a non-finite sample in the vector body, frames 9 and 10 in the tail, and
  // both channels get their share.
  const harness::Channels mixed = {{0.1f, nan, 0.3f, -inf, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, inf, 0.25f},
                                   {0.1f, 0.2f, 0.3f, 0.4f, nan, -0.6f, 0.75f, -0.5f, 0.9f, 0.5f, -inf}};
  const auto finite = [](float x) { return std::isfinite(x) ? x : 0.0f; };
  std::vector<float> expected;
  // Add first, then halve: halving is exact for values of this size, so the sum is the only step
  // that rounds and an exact comparison is fair. Frame 9 gives (0 + 0.5) * 0.5 = 0.25.
  for (std::size_t i = 0; i < mixed[0].size(); ++i) expected.push_back((finite(mixed[0][i]) + finite(mixed[1][i])) * 0.5f);
  for (bool interleaved : {true, false}) EXPECT_EQ(readFrames(SampleType::kFloat32, interleaved, mixed), expected);
  // Integers: full scale negative is exactly -1, positive one step below 1.
  EXPECT_EQ(readFrames(SampleType::kInt16, true, {{-1.0f, 1.0f}, {-1.0f, 1.0f}}),
            (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
  // Planar 24-bit input: 0.5 and -0.5 are both exact in integers, so they cancel to exactly 0.
  EXPECT_EQ(readFrames(SampleType::kInt24, false, {{-1.0f, 0.5f}, {-1.0f, -0.5f}}), (std::vector<float>{-1.0f, 0.0f}));
}

TEST(ConverterTables, MixIsAudibleThroughTheConverter) {
  const double rate = 48000;
  const std::vector<float> tone = harness::sine(rate, 1000, 0.6, 4800);
  std::vector<float> negated(tone.size()), full(tone.size(), 1.0f), minusFull(tone.size(), -1.0f);
  for (std::size_t i = 0; i < tone.size(); ++i) negated[i] = -tone[i];
  const AudioFormat stereo(SampleType::kFloat32, rate, 2, true);
  // (a, a) converts exactly like mono a; (a, -a) is silence.
  EXPECT_EQ(harness::convert(stereo, {tone, tone}), harness::convertMono(rate, tone));
  // The channels cancel before the filter sees them, so every output is exactly 0, not just small.
  // 4800 frames at 48 kHz make 1600 at 16 kHz.
  EXPECT_EQ(harness::convert(stereo, {tone, negated}), std::vector<std::int16_t>(1600, 0));
  // Full-scale DC saturates cleanly once the filter has filled.
  const auto high = harness::convert(stereo, {full, full});
  const auto low = harness::convert(stereo, {minusFull, minusFull});
  // The first 100 outputs, 300 input frames, are skipped while the filter still holds silence from
  // before the start. After that +1 would scale to 32768, one past the s16 range, and has to clamp
  // to 32767, while -32768 fits as it is.
  for (std::size_t i = 100; i < high.size(); ++i) {
    ASSERT_EQ(high[i], 32767) << i;
    ASSERT_EQ(low[i], -32768) << i;
  }
}

TEST(ConverterTables, DeclinedFormats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const AudioFormat out = harness::outputFormat();
  struct Row {
    AudioFormat from, to;
    bool made;
  };
  // The accepted input range is 8000 to 384000 Hz and 1 to 8 channels, ends included. 7999.999 and
  // 384000.001 would pass if the rate were rounded before the check, and NaN would pass a check
  // that only asks whether it is below or above the limits. The later rows keep a good input and
  // change the output in one property at a time.
  const Row rows[] = {
      {AudioFormat(SampleType::kFloat32, 48000, 2, true), out, true},
      {AudioFormat(SampleType::kInt24, 8000, 1, false), out, true},
      {AudioFormat(SampleType::kFloat64, 384000, 8, true), out, true},
      {AudioFormat(SampleType::kInt32, 44100.5, 3, false), out, true},
      {AudioFormat(SampleType::kFloat32, 0, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, nan, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, inf, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, -inf, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, -48000, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, 1, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, 7999, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, 7999.999, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, 384001, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, 384000.001, 2, true), out, false},
      {AudioFormat(SampleType::kFloat32, 48000, 0, true), out, false},
      {AudioFormat(SampleType::kFloat32, 48000, 9, true), out, false},
      {AudioFormat(SampleType::kFloat32, 48000, 2, true), AudioFormat(SampleType::kInt16, 16000, 2, true), false},
      {AudioFormat(SampleType::kFloat32, 48000, 2, true), AudioFormat(SampleType::kInt16, 8000, 1, true), false},
      {AudioFormat(SampleType::kFloat32, 48000, 2, true), AudioFormat(SampleType::kFloat32, 16000, 1, true), false},
      {AudioFormat(SampleType::kFloat32, 48000, 2, true), AudioFormat(SampleType::kInt32, 16000, 1, true), false},
      {AudioFormat(SampleType::kFloat32, 48000, 2, true), AudioFormat(SampleType::kInt16, 16000, 1, false), false},
      {AudioFormat(SampleType::kFloat32, 48000, 2, true), AudioFormat(SampleType::kInt16, nan, 1, true), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(makeResamplingConverterOn(harness::kernelPath(), r.from, r.to) != nullptr, r.made)
        << r.from.sampleRate() << " Hz " << r.from.channelCount() << " ch -> " << r.to.sampleRate() << " Hz "
        << r.to.channelCount() << " ch type " << static_cast<int>(r.to.sampleType());
  }
}

}  // namespace

namespace {

// One convert() call with a scripted sequence of callback answers.
struct Call {
  ConverterOutputStatus status;
  std::uint32_t frames;
  std::optional<PlatformError> error;
  // Counts how often the converter asked for input, and doubles as the index of the next scripted
  // answer.
  int callbacks = 0;
};

// Runs one convert() into a fresh output buffer of the given capacity and collects all it reports.
// The frame count the converter asks for is ignored. Once the answers are used up, further
// callbacks get no buffer and kNoDataNow, so a script needs to list only the answers that matter.
Call convertOnce(AudioConverter& converter, std::uint32_t capacity,
                 std::vector<std::pair<const PcmBuffer*, ConverterInputStatus>> answers) {
  const auto output = PcmBuffer::make(harness::outputFormat(), capacity);
  Call call{};
  call.status = converter.convert(*output, call.error, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
    const auto answer = call.callbacks < static_cast<int>(answers.size()) ? answers[static_cast<std::size_t>(call.callbacks)]
                                                                         : std::pair{nullptr, ConverterInputStatus::kNoDataNow};
    ++call.callbacks;
    s = answer.second;
    return answer.first;
  });
  call.frames = output->frameLength();
  return call;
}

TEST(ConverterProtocol, StatusesAndErrors) {
  const AudioFormat format(SampleType::kFloat32, 48000, 2, true);
  const harness::Channels signal = {harness::sine(48000, 440, 0.5, 4800), harness::sine(48000, 440, 0.5, 4800)};
  const auto whole = harness::makeBuffer(format, signal, 0, 4800);
  // The same converter serves every call below, so their order matters: each one starts from the
  // state the last one left.
  const auto converter = harness::makeConverter(format);
  constexpr auto kHave = ConverterInputStatus::kHaveData;
  constexpr auto kDry = ConverterInputStatus::kNoDataNow;

  // A buffer larger than the output fits: full output, the rest kept for later calls.
  Call c = convertOnce(*converter, 1000, {{whole.get(), kHave}});
  EXPECT_EQ(c.status, ConverterOutputStatus::kHaveData);
  EXPECT_EQ(c.frames, 1000u);
  // 1000 outputs take about 3000 of the 4800 input frames, so one buffer is enough and the
  // converter must not ask again.
  EXPECT_EQ(c.callbacks, 1);
  c = convertOnce(*converter, 1000, {{nullptr, kDry}});
  // Running dry still delivers frames, so a caller has to take the output whatever the status
  // says.
  EXPECT_EQ(c.status, ConverterOutputStatus::kInputRanDry);
  EXPECT_EQ(c.frames, 600u);  // 4800 frames at 48 kHz make 1600 in all
  c = convertOnce(*converter, 1000, {{nullptr, ConverterInputStatus::kEndOfStream}});
  EXPECT_EQ(c.status, ConverterOutputStatus::kEndOfStream);
  EXPECT_EQ(c.frames, 0u);

  // A different rate or channel count is an error that says what it got.
  const auto other = harness::makeBuffer(AudioFormat(SampleType::kFloat32, 44100, 2, true), signal, 0, 100);
  // The stream has already ended here, and a buffer of the wrong format must still be reported as
  // an error.
  c = convertOnce(*converter, 100, {{other.get(), kHave}});
  EXPECT_EQ(c.status, ConverterOutputStatus::kError);
  ASSERT_TRUE(c.error.has_value());
  EXPECT_NE(c.error->localizedDescription.find("44100"), std::string::npos) << c.error->localizedDescription;
  EXPECT_NE(c.error->localizedDescription.find("48000"), std::string::npos) << c.error->localizedDescription;
  const auto mono = harness::makeBuffer(AudioFormat(SampleType::kFloat32, 48000, 1, true), signal, 0, 100);
  c = convertOnce(*converter, 100, {{mono.get(), kHave}});
  EXPECT_EQ(c.status, ConverterOutputStatus::kError);
  ASSERT_TRUE(c.error.has_value());
  EXPECT_NE(c.error->localizedDescription.find("1 channel"), std::string::npos) << c.error->localizedDescription;
  // kHaveData without a buffer contradicts itself and is an error, unlike a null buffer with
  // kNoDataNow.
  c = convertOnce(*converter, 100, {{nullptr, kHave}});
  EXPECT_EQ(c.status, ConverterOutputStatus::kError);
  EXPECT_TRUE(c.error.has_value());
}

// The output limit cuts the stream differently but loses and repeats nothing.
TEST(ConverterProtocol, SmallOutputsContinueTheSameStream) {
  const AudioFormat format(SampleType::kFloat32, 44100, 1, true);
  // 8820 frames at 44.1 kHz are 0.2 s, which is 3200 frames at 16 kHz.
  const harness::Channels signal = {harness::sine(44100, 1234, 0.7, 8820)};
  const auto expected = harness::convert(format, signal);
  const auto input = harness::makeBuffer(format, signal, 0, 8820);
  const auto converter = harness::makeConverter(format);
  std::vector<std::int16_t> got;
  bool fed = false;
  // 3200 frames in pieces of 77 take 42 calls. The limit of 100 makes a converter that stops
  // producing fail the comparison below instead of hanging the test.
  for (int call = 0; call < 100 && got.size() < expected.size(); ++call) {
    // At this rate the phases repeat every 160 outputs. 77 shares no factor with 160, so the cuts
    // keep falling on different phases.
    const auto output = PcmBuffer::make(harness::outputFormat(), 77);
    std::optional<PlatformError> error;
    converter->convert(*output, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
      // The whole input is handed over once, on the first callback; giving it again would append a
      // second copy to the stream.
      s = fed ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
      const PcmBuffer* given = fed ? nullptr : input.get();
      fed = true;
      return given;
    });
    // Takes frameLength() and not the capacity, since the last piece is short: 41 full ones hold
    // 3157 frames and leave 43.
    got.insert(got.end(), output->int16ChannelData()[0], output->int16ChannelData()[0] + output->frameLength());
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
