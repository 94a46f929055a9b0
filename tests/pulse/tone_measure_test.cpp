// The measuring helper itself, on signals whose answers are known by construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tests/pulse/tone_measure.h"

namespace pulse_test {
namespace {

// `silenceBefore` s of silence, `seconds` of a sine at `dbfs` (peak), then 0.3 s of silence.
std::vector<std::int16_t> sineWithSilence(double hz, double dbfs, double silenceBefore, double seconds) {
  // Decibels to peak amplitude: -20 dBFS gives 0.1 * 32767 = 3276.7, and 0 dBFS gives full scale.
  // A level above 0 would not fit the 16-bit cast below.
  const double peak = std::pow(10.0, dbfs / 20.0) * 32767.0;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(silenceBefore * kOutputRateHz), 0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * kOutputRateHz); ++i) {
    // The phase starts at zero, so the tone's first sample is 0 and looks like the silence before
    // it; a measured start can therefore lie slightly late.
    samples.push_back(static_cast<std::int16_t>(std::lround(peak * std::sin(2 * std::numbers::pi * hz * double(i) / kOutputRateHz))));
  }
  samples.resize(samples.size() + static_cast<std::size_t>(0.3 * kOutputRateHz), 0);
  return samples;
}

struct KnownTone {
  double hz, dbfs, silenceBefore, seconds;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KnownTone.
void PrintTo(const KnownTone& t, std::ostream* out) { *out << t.hz << " Hz at " << t.dbfs << " dBFS"; }

class ToneMeasureTest : public testing::TestWithParam<KnownTone> {};

TEST_P(ToneMeasureTest, FindsTheToneItWasGiven) {
  const KnownTone tone = GetParam();
  const auto m = measureTone(sineWithSilence(tone.hz, tone.dbfs, tone.silenceBefore, tone.seconds), 0.02);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(m->frequencyHz, tone.hz, 0.05);
  EXPECT_NEAR(m->levelDbfs, tone.dbfs, 0.05);
  // The span starts within the first quarter period and ends within the last one.
  EXPECT_NEAR(m->lengthSeconds, tone.seconds, 1.0 / tone.hz);
  EXPECT_NEAR(double(m->firstSample) / kOutputRateHz, tone.silenceBefore, 0.5 / tone.hz);
  EXPECT_FALSE(m->hasGap);
}

INSTANTIATE_TEST_SUITE_P(Signals, ToneMeasureTest,
                         testing::Values(KnownTone{1000, -6.0, 0.2, 1.0}, KnownTone{440, -20.0, 0.05, 0.5},
                                         KnownTone{3000, -1.0, 1.0, 2.0}));

TEST(ToneMeasure, SilenceHasNoTone) {
  // A constant 3 rather than 0: about -81 dBFS, so a faint nonzero level has to count as silence
  // too.
  EXPECT_FALSE(measureTone(std::vector<std::int16_t>(16000, 3), 0.02).has_value());
  EXPECT_FALSE(firstLoudWindow(std::vector<std::int16_t>(16000, 3), 0.1).has_value());
}

TEST(ToneMeasure, SeesAGapOfTenMilliseconds) {
  std::vector<std::int16_t> samples = sineWithSilence(1000, -6.0, 0.1, 1.0);
  // The tone fills samples 1600 to 17599, so the hole lies inside it. It removes ten whole periods
  // of 16 samples, so the sine resumes in phase.
  std::fill(samples.begin() + 8000, samples.begin() + 8160, 0);  // 10 ms of nothing mid-tone
  const auto m = measureTone(samples, 0.02);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->hasGap);
}

TEST(ToneMeasure, FirstLoudWindowIsWhereTheToneStarts) {
  const auto at = firstLoudWindow(sineWithSilence(1000, -6.0, 0.5, 1.0), 0.25);
  ASSERT_TRUE(at.has_value());
  EXPECT_NEAR(double(*at) / kOutputRateHz, 0.5, 0.006);
}

TEST(ToneMeasure, ReadsLittleEndianSamplesFromAnOffset) {
  // The explicit length keeps the zero bytes, at which a plain C string would end. Pairs are read
  // low byte first: 00 80 is 0x8000, or -32768. The offset counts bytes, so 2 skips one sample.
  const std::string bytes("\x01\x00\xff\xff\x00\x80", 6);
  EXPECT_EQ(samplesOf(bytes), (std::vector<std::int16_t>{1, -1, -32768}));
  EXPECT_EQ(samplesOf(bytes, 2), (std::vector<std::int16_t>{-1, -32768}));
}

TEST(ToneDropout, FindsAHoleCutIntoATone) {
  std::vector<std::int16_t> tone = sineWithSilence(1000, -6, 0.1, 1.0);
  const auto whole = measureTone(tone, 0.1);
  ASSERT_TRUE(whole.has_value());
  EXPECT_LT(longestDropoutSeconds(tone, *whole), 0.001) << "a whole tone has no dropout beyond its zero crossings";
  std::fill(tone.begin() + 8000, tone.begin() + 8800, std::int16_t{0});  // 50 ms cut out
  const auto cut = measureTone(tone, 0.1);
  ASSERT_TRUE(cut.has_value());
  EXPECT_NEAR(longestDropoutSeconds(tone, *cut), 0.050, 0.001);
}

// Two tones at once, each measured alone, whatever the other does.
TEST(ToneLevel, MeasuresEachOfTwoTonesAtItsOwnLevel) {
  const auto low = sineWithSilence(700, -12, 0, 1.0);
  const auto high = sineWithSilence(1700, -18, 0, 1.0);
  std::vector<std::int16_t> both(low.size());
  // The peaks are about 0.25 and 0.13 of full scale, so the sum stays below 0.38 and fits 16 bits.
  for (std::size_t i = 0; i < both.size(); ++i) both[i] = static_cast<std::int16_t>(low[i] + high[i]);
  // These 12800 samples are 0.8 s, which holds whole cycles of 700, 1200 and 1700 Hz (560, 960 and
  // 1360), so the tones do not leak into one another's measurement.
  const std::size_t from = 1600, to = 14400;  // well inside both
  EXPECT_NEAR(toneLevelDbfs(both, from, to, 700), -12, 0.05);
  EXPECT_NEAR(toneLevelDbfs(both, from, to, 1700), -18, 0.05);
  EXPECT_LT(toneLevelDbfs(both, from, to, 1200), -60) << "a tone that is not there";
}

}  // namespace
}  // namespace pulse_test
