// Audio quality measured with tones through the converter, against ideal tones computed
// analytically. Every threshold is a product requirement:
//   - a full-scale tone from 8.5 kHz to min(23.5 kHz, 0.49 x rate) leaves the output silent
//     or at most -100 dB below full scale;
//   - tones up to 7 kHz keep their level within +-0.05 dB;
//   - a -6 dBFS 997 Hz float tone gives SINAD >= 91.5 dB;
//   - below 16 kHz input: flat to 0.42 x rate, images from 0.58 x rate at most -100 dB;
//   - other rates stay within 3 dB of the 48 kHz figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "converter_harness.h"
#include "signal_measure.h"

namespace {

constexpr std::size_t kSettleFrames = 100;  // output frames; the longest filter spans ~80

struct Figures {
  double worstAliasDbfs = -std::numeric_limits<double>::infinity();
  double minLevelDb = 1e9;
  double maxLevelDb = -1e9;
  double sinadDb = 0.0;
};

std::size_t framesFor(double rate, double seconds) { return static_cast<std::size_t>(rate * seconds); }

double worstAlias(double rate) {
  double worst = -std::numeric_limits<double>::infinity();
  const double top = std::min(23500.0, 0.49 * rate);
  for (double f : {8500.0, 8600.0, 9000.0, 9700.0, 10500.0, 11300.0, 12000.0, 13000.0, 14100.0, 15000.0, 15800.0,
                   16000.0, 16300.0, 17000.0, 18500.0, 20000.0, 21000.0, 22000.0, 23000.0, 23500.0}) {
    if (f > top) continue;
    const auto out = harness::convertMono(rate, harness::sine(rate, f, 1.0, framesFor(rate, 0.15)));
    worst = std::max(worst, measure::powerDbfs(measure::tail(out, kSettleFrames)));
  }
  if (top < 8500.0) return worst;  // no stop band below the input's Nyquist (16 kHz input)
  const auto out = harness::convertMono(rate, harness::sine(rate, top, 1.0, framesFor(rate, 0.15)));
  return std::max(worst, measure::powerDbfs(measure::tail(out, kSettleFrames)));
}

// Level change in dB of an amplitude-0.5 tone at each frequency.
void levels(double rate, const std::vector<double>& frequencies, Figures& figures) {
  for (double f : frequencies) {
    const auto out = harness::convertMono(rate, harness::sine(rate, f, 0.5, framesFor(rate, 0.3)));
    const double amplitude = measure::fitSines(measure::tail(out, kSettleFrames), 16000, {f})[0].amplitude;
    const double db = 20.0 * std::log10(amplitude / (0.5 * measure::kFullScale));
    figures.minLevelDb = std::min(figures.minLevelDb, db);
    figures.maxLevelDb = std::max(figures.maxLevelDb, db);
  }
}

double sinad997(double rate) {
  const auto out = harness::convertMono(rate, harness::sine(rate, 997, 0.5, framesFor(rate, 1.0)));
  return measure::sinadDb(measure::tail(out, kSettleFrames), 16000, 997);
}

Figures measureDownward(double rate) {
  Figures figures;
  figures.worstAliasDbfs = worstAlias(rate);
  levels(rate, {100, 250, 500, 997, 2000, 3000, 4000, 5000, 5500, 6000, 6500, 6800, 7000}, figures);
  figures.sinadDb = sinad997(rate);
  std::printf("[figures] %8.1f Hz: worst alias %7.1f dBFS, level %+.4f..%+.4f dB (%.4f p-p), SINAD %.2f dB\n", rate,
              figures.worstAliasDbfs, figures.minLevelDb, figures.maxLevelDb, figures.maxLevelDb - figures.minLevelDb,
              figures.sinadDb);
  return figures;
}

void record(const std::string& key, double value) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
}

TEST(ConverterQuality, At48kAnd44k1TheFloorHolds) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const Figures f = measureDownward(rate);
    EXPECT_LE(f.worstAliasDbfs, -100.0);
    EXPECT_GE(f.minLevelDb, -0.05);
    EXPECT_LE(f.maxLevelDb, 0.05);
    EXPECT_GE(f.sinadDb, 91.5);
    const std::string key = rate == 48000.0 ? "48k" : "44k1";
    record(key + "_alias_dbfs", f.worstAliasDbfs);
    record(key + "_ripple_db", f.maxLevelDb - f.minLevelDb);
    record(key + "_sinad_db", f.sinadDb);
  }
}

// 44100.5 Hz has phases that never repeat soon, so its taps are made per output frame.
TEST(ConverterQuality, OtherRatesStayWithin3dBOf48k) {
  const Figures reference = measureDownward(48000.0);
  const double aliasLimit = std::max(reference.worstAliasDbfs, -100.0) + 3.0;
  for (double rate : {22050.0, 32000.0, 96000.0, 16000.0, 88200.0, 192000.0, 384000.0, 44100.5}) {
    SCOPED_TRACE(rate);
    const Figures f = measureDownward(rate);
    EXPECT_LE(f.worstAliasDbfs, aliasLimit);
    EXPECT_GE(f.minLevelDb, -0.05);
    EXPECT_LE(f.maxLevelDb, 0.05);
    EXPECT_GE(f.sinadDb, reference.sinadDb - 3.0);
  }
}

// Images of a tone f sit at k * rate +- f; the output folds them around 8 kHz.
std::vector<double> imagesOf(double rate, double f) {
  std::vector<double> images;
  for (int k = 1; k * rate - f < 24000.0; ++k) {
    for (double image : {k * rate - f, k * rate + f}) {
      double folded = std::fmod(image, 16000.0);
      if (folded > 8000.0) folded = 16000.0 - folded;
      const bool distinct = std::fabs(folded - f) > 20.0 && folded > 20.0 && folded < 7980.0;
      const bool fresh = std::none_of(images.begin(), images.end(), [&](double i) { return std::fabs(i - folded) < 20.0; });
      if (distinct && fresh) images.push_back(folded);
    }
  }
  return images;
}

TEST(ConverterQuality, SlowInputsAreFlatAndFreeOfImages) {
  for (double rate : {8000.0, 11025.0, 12000.0, 15999.0}) {
    SCOPED_TRACE(rate);
    Figures flat;
    levels(rate, {0.02 * rate, 0.1 * rate, 0.2 * rate, 0.3 * rate, 0.37 * rate, 0.4 * rate, 0.42 * rate}, flat);
    EXPECT_GE(flat.minLevelDb, -0.05);
    EXPECT_LE(flat.maxLevelDb, 0.05);
    double worstImageDb = -std::numeric_limits<double>::infinity();
    // Off the round frequencies: a tone whose period is a few hundred output frames gets a
    // rounding error with the same period, whose lines can fall on the image frequencies
    // and be mistaken for images.
    constexpr double kOffsetHz = 1.37;
    for (double fraction : {0.05, 0.2, 0.33, 0.4195}) {
      const double f = fraction * rate + kOffsetHz;
      std::vector<double> frequencies = imagesOf(rate, f);
      frequencies.insert(frequencies.begin(), f);
      const auto out = harness::convertMono(rate, harness::sine(rate, f, 0.9, framesFor(rate, 0.5)));
      const auto fit = measure::fitSines(measure::tail(out, kSettleFrames), 16000, frequencies);
      for (std::size_t i = 1; i < fit.size(); ++i) {
        worstImageDb = std::max(worstImageDb, 20.0 * std::log10(fit[i].amplitude / fit[0].amplitude));
      }
    }
    EXPECT_LE(worstImageDb, -100.0);
    std::printf("[figures] %8.1f Hz: level %+.4f..%+.4f dB to 0.42 x rate, worst image %.1f dB\n", rate,
                flat.minLevelDb, flat.maxLevelDb, worstImageDb);
  }
}

}  // namespace
