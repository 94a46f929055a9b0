// The converter's arithmetic against a plain double-precision upsample-filter-downsample,
// its independence from how the input is cut, and every input layout against f32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "converter_harness.h"
#include "naive_reference.h"
#include "platform/convert/filter_prototypes.h"
#include "platform/convert/converter_paths.h"
#include "platform/convert/polyphase_resampler.h"

namespace {

std::vector<float> noise(std::size_t frames, float amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-amplitude, amplitude);
  std::vector<float> out(frames);
  for (float& v : out) v = value(random);
  return out;
}

struct ReferenceCase {
  double rate;
  const FilterPrototype* prototype;
  long up;
  long down;
};

TEST(ConverterExactness, MatchesTheNaiveDoubleReferenceWithinOneLsb) {
  const ReferenceCase cases[] = {
      {48000, &kDecimatorPrototype, 147, 441},   // 7.056 MHz grid
      {44100, &kDecimatorPrototype, 160, 441},
      {22050, &kDecimatorPrototype, 320, 441},
      {8000, &kInterpolatorPrototype, 256, 128},  // 256 grid points per input frame
      {12000, &kInterpolatorPrototype, 256, 192},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::vector<float> x = noise(static_cast<std::size_t>(c.rate * 0.06), 0.45f, 3);
    const std::vector<double> expected = naiveReference(*c.prototype, x, c.up, c.down);
    const std::vector<std::int16_t> actual = harness::convertMono(c.rate, x);
    ASSERT_EQ(actual.size(), expected.size());
    double worst = 0.0;
    for (std::size_t m = 0; m < actual.size(); ++m) worst = std::max(worst, std::fabs(actual[m] - expected[m]));
    EXPECT_LE(worst, 1.0);
    std::printf("[figures] %8.1f Hz: largest difference from the double reference %.3f LSB over %zu frames\n",
                c.rate, worst, actual.size());
  }
}

// Output frame m belongs to input position m * rate / 16000 and comes out once the input
// frame at or before that position has arrived: all m with m * rate / 16000 < frames.
std::size_t expectedOutputFrames(std::size_t inputFrames, std::int64_t rateNumerator, std::int64_t rateDenominator) {
  const auto scaled = static_cast<std::int64_t>(inputFrames) * 16000 * rateDenominator;
  return static_cast<std::size_t>((scaled + rateNumerator - 1) / rateNumerator);
}

TEST(ConverterExactness, OutputIsIdenticalHoweverTheInputIsCut) {
  struct Case {
    std::int64_t numerator, denominator;  // the rate as a fraction
    std::uint32_t channels;
  };
  for (const Case c : {Case{48000, 1, 2}, Case{44100, 1, 2}, Case{11025, 1, 1}, Case{88201, 2, 2}, Case{384000, 1, 1}}) {
    const double rate = static_cast<double>(c.numerator) / static_cast<double>(c.denominator);
    SCOPED_TRACE(rate);
    const std::size_t frames = static_cast<std::size_t>(rate * 0.7);
    harness::Channels channels;
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) channels.push_back(noise(frames, 0.7f, 10 + ch));
    const AudioFormat format(SampleType::kFloat32, rate, c.channels, true);
    std::vector<std::vector<std::int16_t>> outputs;
    for (const auto& chunks : {harness::oneBuffer(frames), harness::fixedChunks(frames, 480),
                               harness::randomChunks(frames, 2000, 20240611)}) {
      const auto converter = harness::makeConverter(format);
      outputs.push_back(harness::run(*converter, {format}, channels, chunks));
    }
    EXPECT_EQ(outputs[0].size(), expectedOutputFrames(frames, c.numerator, c.denominator));
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
  }
}

// Every channel a different mix, so a wrong channel order or a missed channel shows.
harness::Channels testSignal(double rate, std::uint32_t channels, std::size_t frames) {
  harness::Channels out;
  for (std::uint32_t c = 0; c < channels; ++c) {
    const auto low = harness::sine(rate, 300.0 + 170.0 * c, 0.45, frames);
    const auto high = harness::sine(rate, 5100.0 - 230.0 * c, 0.3, frames);
    const auto hiss = noise(frames, 0.15f, 100 + c);
    out.emplace_back(frames);
    for (std::size_t i = 0; i < frames; ++i) out[c][i] = low[i] + high[i] + hiss[i] * (c % 2 == 0 ? 1.0f : -1.0f);
  }
  return out;
}

int largestDifference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  int worst = a.size() == b.size() ? 0 : 1 << 20;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Float layouts carry the same values as the f32 signal, so they must match it exactly;
// integer layouts carry their own quantisation and are held to 1 LSB.
int allowedDifference(SampleType type) {
  return type == SampleType::kFloat32 || type == SampleType::kFloat64 ? 0 : 1;
}

TEST(ConverterExactness, EveryLayoutConvertsLikeTheSameSignalInF32Interleaved) {
  const double rate = 44100;
  for (std::uint32_t channels = 1; channels <= 8; ++channels) {
    const harness::Channels signal = testSignal(rate, channels, 4410);
    const auto reference = harness::convert(AudioFormat(SampleType::kFloat32, rate, channels, true), signal);
    for (SampleType type : {SampleType::kFloat32, SampleType::kFloat64, SampleType::kInt16, SampleType::kInt24,
                            SampleType::kInt32}) {
      for (bool interleaved : {true, false}) {
        SCOPED_TRACE(testing::Message() << channels << " ch, type " << static_cast<int>(type)
                                        << (interleaved ? " interleaved" : " planar"));
        const auto actual = harness::convert(AudioFormat(type, rate, channels, interleaved), signal);
        EXPECT_LE(largestDifference(actual, reference), allowedDifference(type));
      }
    }
  }
}

// A converter made for one layout reads each buffer by the buffer's own format.
TEST(ConverterExactness, BuffersOfAnotherLayoutAreReadByTheirOwnFormat) {
  const double rate = 48000;
  const harness::Channels signal = testSignal(rate, 2, 9600);
  const AudioFormat made(SampleType::kFloat32, rate, 2, true);
  const auto reference = harness::convert(made, signal);
  const std::vector<AudioFormat> floats = {made, AudioFormat(SampleType::kFloat64, rate, 2, false),
                                           AudioFormat(SampleType::kFloat32, rate, 2, false)};
  const std::vector<AudioFormat> mixed = {AudioFormat(SampleType::kInt16, rate, 2, false), made,
                                          AudioFormat(SampleType::kInt24, rate, 2, true),
                                          AudioFormat(SampleType::kInt32, rate, 2, false)};
  const auto converter = harness::makeConverter(made);
  EXPECT_EQ(harness::run(*converter, floats, signal, harness::fixedChunks(9600, 480)), reference);
  const auto second = harness::makeConverter(made);
  EXPECT_LE(largestDifference(harness::run(*second, mixed, signal, harness::fixedChunks(9600, 480)), reference), 1);
}

// A group's lanes come in two vectors, and where one of them has no taps the kernel skips
// its products: they are exact zeros, so not one output may move. Loud noise makes a wrongly
// skipped tap show: one of 1e-7 already flips the rounding of about one output in a
// thousand, and a real tap moves most of them.
TEST(ConverterExactness, SkippingRowsWithoutTapsChangesNoOutput) {
  for (double rate : {48000.0, 44100.0, 22050.0, 96000.0, 8000.0, 12000.0, 47999.5}) {
    SCOPED_TRACE(rate);
    auto skipping = PolyphaseResampler::make(rate, harness::kernelPath());
    auto everyRow = PolyphaseResampler::make(rate, harness::kernelPath(), PolyphaseResampler::ZeroRows::kEveryRow);
    ASSERT_TRUE(skipping && everyRow);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    std::vector<std::int16_t> a, b;
    // Odd piece sizes, so groups are also cut by the input and made again.
    for (std::size_t piece : {441u, 17u, 1000u, 3u, 2048u, 960u, 960u, 5000u}) {
      std::vector<float> x(piece);
      for (float& v : x) v = noise(random);
      for (auto* resampler : {skipping.get(), everyRow.get()}) {
        float* space = resampler->inputSpace(piece);
        ASSERT_NE(space, nullptr);
        std::copy(x.begin(), x.end(), space);
        resampler->commitInput(piece);
        std::vector<std::int16_t>& out = resampler == skipping.get() ? a : b;
        std::int16_t made[4096];
        while (std::size_t n = resampler->produce(made, 4096)) out.insert(out.end(), made, made + n);
      }
    }
    ASSERT_GT(a.size(), 1000u);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
