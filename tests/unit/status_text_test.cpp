// Rate text in the READY line: shortest form that reads back, always with a fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "app/status_lines.h"

namespace {

struct RateCase {
  double hz;
  const char* text;
};

TEST(RateText, HandWrittenTable) {
  const RateCase cases[] = {
      {48000.0, "48000.0"},   {44100.0, "44100.0"},       {16000.0, "16000.0"},
      {22050.5, "22050.5"},   {8000.25, "8000.25"},       {0.0, "0.0"},
      {1.0, "1.0"},           {0.1, "0.1"},               {1.0 / 3.0, "0.3333333333333333"},
      {47999.99, "47999.99"}, {48000.000000000015, "48000.000000000015"},
      {-5.0, "-5.0"},         {1e22, "10000000000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const RateCase& c : cases) EXPECT_EQ(formatRate(c.hz), c.text) << c.hz;
}

// Whatever the value, the text reads back as the same double and has a fraction.
TEST(RateText, ReadsBackExactly) {
  std::mt19937_64 random(20261216);
  std::uniform_real_distribution<double> rates(1.0, 400000.0);
  for (int i = 0; i < 20000; ++i) {
    const double hz = i % 2 == 0 ? rates(random) : std::round(rates(random)) + 0.5 * (i % 4 == 1);
    const std::string text = formatRate(hz);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), hz) << text;
    EXPECT_NE(text.find('.'), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
  }
}

TEST(StatusLines, ValuesAreInsertedUnchanged) {
  EXPECT_EQ(readyLine(48000.0, 2), "READY in=48000.0Hz/2ch \xE2\x86\x92 out=16000Hz/1ch/s16le");
  EXPECT_EQ(readyLine(22050.5, 4294967295u), "READY in=22050.5Hz/4294967295ch \xE2\x86\x92 out=16000Hz/1ch/s16le");
  EXPECT_EQ(copyPcmErrorLine(-12731), "copy pcm err -12731");
  EXPECT_EQ(copyPcmErrorLine(-2147483647 - 1), "copy pcm err -2147483648");
  EXPECT_EQ(copyPcmErrorLine(7), "copy pcm err 7");
  const std::string description = "line one\nline two ";
  EXPECT_EQ(convertErrorLine(&description), "convert err line one\nline two ");
  EXPECT_EQ(convertErrorLine(nullptr), "convert err ?");
}

}  // namespace
