// Rate text in the READY line: shortest form that reads back, always with a fraction.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "protocol/status_lines.h"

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

// True for "-"?digits "." digits and nothing else: no exponent, no stray bytes.
bool isPlainFixed(const std::string& text) {
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t point = text.find('.');
  if (point == std::string::npos || point == start || point + 1 == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// Digits from the first non-zero one to the last non-zero one: "0.00120" has 2.
int significantDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// The fewest significant digits that read back as `value`, found by printf's correctly
// rounded scientific form at 1, 2, ... 17 digits.
int fewestDigitsThatReadBack(double value) {
  for (int digits = 1; digits < 17; ++digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*e", digits - 1, value);
    if (std::strtod(text, nullptr) == value) return digits;
  }
  return 17;
}

struct LongRateCase {
  double hz;
  std::string text;
};

// Built by appending: GCC 12 at -O2 reports a false overlap (-Wrestrict) inside
// `"literal" + std::string&&`, which inserts at the front.
std::string withZeros(std::string head, std::size_t zeros, const char* tail) {
  return head.append(zeros, '0').append(tail);
}

// Far outside audio, where the fixed form runs to hundreds of characters: still exact,
// still the fewest digits, never an exponent.
TEST(RateText, HugeAndTinyRatesStayFixedAndShortest) {
  const LongRateCase cases[] = {
      {1e23, "100000000000000000000000.0"},
      {123456789012345678901234.0, "123456789012345690000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 is not a double; 2^53 is
      {1e64, withZeros("1", 64, ".0")},
      {1e300, withZeros("1", 300, ".0")},
      {DBL_MAX, withZeros("17976931348623157", 292, ".0")},
      {-DBL_MAX, withZeros("-17976931348623157", 292, ".0")},
      {1e-7, "0.0000001"},
      {-2.5e-5, "-0.000025"},
      {DBL_MIN, withZeros("0.", 307, "22250738585072014")},
      {DBL_MIN - std::numeric_limits<double>::denorm_min(), withZeros("0.", 307, "2225073858507201")},
      {std::numeric_limits<double>::denorm_min(), withZeros("0.", 323, "5")},
      {-std::numeric_limits<double>::denorm_min(), withZeros("-0.", 323, "5")},
      {-0.0, "-0.0"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const LongRateCase& c : cases) {
    const std::string text = formatRate(c.hz);
    EXPECT_EQ(text, c.text) << c.hz;
    if (!std::isfinite(c.hz)) continue;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.hz) << text;
    EXPECT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(c.hz)) << text;
    EXPECT_TRUE(isPlainFixed(text)) << text;
  }
}

// Any finite double at all, drawn from its bit patterns so every exponent is as likely as
// any other: exact, plain fixed notation, and no more digits than printf needs to read back.
TEST(RateText, EveryFiniteDoubleReadsBackInPlainFixedForm) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 50000; ++i) {
    const std::uint64_t bits = random();
    double hz;
    std::memcpy(&hz, &bits, sizeof hz);
    if (!std::isfinite(hz)) continue;
    const std::string text = formatRate(hz);
    ASSERT_TRUE(isPlainFixed(text)) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), hz) << text;
    ASSERT_LE(significantDigits(text), fewestDigitsThatReadBack(hz)) << text;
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
