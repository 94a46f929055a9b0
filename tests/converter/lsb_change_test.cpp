// The vector kernels reorder the float sums and drop negligible taps, so an output may
// land on the other side of a rounding boundary than it did with the previous arithmetic:
// by at most 1 LSB, and rarely. Both are requirements; the fraction is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <tuple>
#include <utility>

#include "converter_harness.h"
#include "previous_arithmetic.h"

namespace {

// Well above what reordering a 163-term float sum can explain near full scale (a few
// thousandths of an LSB per output), so only a real change of arithmetic trips it.
constexpr double kMostOutputsChanged = 0.01;

std::vector<float> loudNoiseAndTone(double rate, std::size_t frames) {
  std::mt19937 random(42);
  std::uniform_real_distribution<float> noise(-0.45f, 0.45f);
  const std::vector<float> tone = harness::sine(rate, 1234.5, 0.5, frames);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = tone[i] + noise(random);
  return out;
}

TEST(ConverterLsbChange, OutputDiffersFromThePreviousArithmeticByAtMostOneLsbAndRarely) {
  for (double rate : {48000.0, 44100.0, 22050.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const std::vector<float> x = loudNoiseAndTone(rate, static_cast<std::size_t>(rate * 2));
    const std::vector<std::int16_t> before = previousArithmetic(rate, x);
    const std::vector<std::int16_t> now = harness::convertMono(rate, x);
    ASSERT_EQ(now.size(), before.size());
    std::size_t changed = 0;
    int worst = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
      const int difference = std::abs(now[i] - before[i]);
      worst = std::max(worst, difference);
      changed += difference != 0;
    }
    const double fraction = static_cast<double>(changed) / static_cast<double>(now.size());
    EXPECT_LE(worst, 1);
    EXPECT_LE(fraction, kMostOutputsChanged);
    std::printf("[figures] %8.1f Hz, %s: %zu of %zu outputs (%.4f %%) differ from the previous arithmetic, by at most %d LSB\n",
                rate, kernelPathName(harness::kernelPath()), changed, now.size(), 100.0 * fraction, worst);
  }
}

// Every path against the portable one, the yardstick: within 1 LSB, on loud noise in mono
// and through the stereo reader. SSE2 makes the same products and sums in the same order, so
// it must match bit for bit; the paths that fuse multiply and add (AVX2+FMA, NEON) round
// differently now and then. The share that differs is printed.
TEST(ConverterLsbChange, EveryPathIsWithinOneLsbOfThePortablePathAndSse2IsBitExact) {
  const KernelPath tested = harness::kernelPath();
  const bool bitExact = tested == KernelPath::kPortable || tested == KernelPath::kSse2;
  for (double rate : {48000.0, 44100.0, 22050.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const auto frames = static_cast<std::size_t>(rate * 2);
    const harness::Channels stereo{loudNoiseAndTone(rate, frames), harness::sine(rate, 345.6, 0.4, frames)};
    const AudioFormat interleaved(SampleType::kFloat32, rate, 2, true);
    const auto both = [&] {
      return std::pair{harness::convertMono(rate, stereo[0]), harness::convert(interleaved, stereo)};
    };
    const auto [mono, mixed] = both();
    harness::useKernelPath(KernelPath::kPortable);
    const auto [monoPortable, mixedPortable] = both();
    harness::useKernelPath(tested);
    for (const auto& [now, yardstick, what] : {std::tuple{&mono, &monoPortable, "mono"},
                                               std::tuple{&mixed, &mixedPortable, "stereo"}}) {
      ASSERT_EQ(now->size(), yardstick->size()) << what;
      std::size_t changed = 0;
      int worst = 0;
      for (std::size_t i = 0; i < now->size(); ++i) {
        const int difference = std::abs((*now)[i] - (*yardstick)[i]);
        worst = std::max(worst, difference);
        changed += difference != 0;
      }
      EXPECT_LE(worst, 1) << what;
      if (bitExact) {
        EXPECT_EQ(changed, 0u) << what << ": " << kernelPathName(tested) << " is not bit-exact";
      }
      std::printf("[figures] %8.1f Hz %s, %s: %zu of %zu outputs (%.4f %%) differ from the portable path, by at most %d LSB\n",
                  rate, what, kernelPathName(tested), changed, now->size(),
                  100.0 * static_cast<double>(changed) / static_cast<double>(now->size()), worst);
    }
  }
}

}  // namespace
