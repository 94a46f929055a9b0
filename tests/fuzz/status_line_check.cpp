#include "tests/fuzz/status_line_check.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {
namespace {

constexpr std::string_view kReadyPrefix = "READY in=";
constexpr std::string_view kReadyRateEnd = "Hz/";
constexpr std::string_view kReadySuffix = "ch \xE2\x86\x92 out=16000Hz/1ch/s16le";
constexpr std::string_view kCopyPrefix = "copy pcm err ";
constexpr std::string_view kConvertPrefix = "convert err ";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isDecimalInt(std::string_view text, long long low, long long high) {
  if (text.empty() || text.size() > 20) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 10);
  // Exactly the digits (and a minus sign), nothing the parser would skip.
  if (errno != 0 || end != copy.c_str() + copy.size() || copy[0] == '+' || std::isspace(copy[0])) return false;
  if (copy.size() > 1 && (copy[0] == '0' || (copy[0] == '-' && copy[1] == '0'))) return false;
  return value >= low && value <= high;
}

// The rate text must read back as the very double the description carried.
std::string checkRate(std::string_view text, double rate) {
  if (std::isnan(rate)) return text == "nan" ? "" : "NaN rate printed as " + std::string(text);
  if (std::isinf(rate)) return text == (rate > 0 ? "inf" : "-inf") ? "" : "infinite rate printed as " + std::string(text);
  if (text.find_first_not_of("-0123456789.") != std::string_view::npos || text.find('.') == std::string_view::npos) {
    return "rate not in plain decimal: " + std::string(text);
  }
  const std::string copy(text);
  if (std::strtod(copy.c_str(), nullptr) != rate) return "rate does not read back: " + copy;
  return "";
}

std::string checkReady(std::string_view line, const StreamDescription& description) {
  std::string_view rest = line.substr(kReadyPrefix.size());
  const std::size_t rateEnd = rest.find(kReadyRateEnd);
  if (rateEnd == std::string_view::npos) return "READY line without its rate's end";
  if (std::string fault = checkRate(rest.substr(0, rateEnd), description.mSampleRate); !fault.empty()) return fault;
  rest = rest.substr(rateEnd + kReadyRateEnd.size());
  if (rest.size() <= kReadySuffix.size() || rest.substr(rest.size() - kReadySuffix.size()) != kReadySuffix) {
    return "READY line with the wrong tail";
  }
  const std::string_view channels = rest.substr(0, rest.size() - kReadySuffix.size());
  const long long expected = description.mChannelsPerFrame == 0 ? 1 : description.mChannelsPerFrame;
  if (!isDecimalInt(channels, expected, expected)) return "READY line names the wrong channel count";
  return "";
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      length = 1, point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

LinesVerdict checkBufferLines(std::string_view written, const StreamDescription& description) {
  LinesVerdict verdict;
  if (!isValidUtf8(written)) return {std::nullopt, "stderr is not valid UTF-8"};
  if (!written.empty() && written.back() != '\n') return {std::nullopt, "the last line does not end in a line feed"};
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < written.size();) {
    const std::size_t end = written.find('\n', start);
    lines.push_back(written.substr(start, end - start));
    start = end + 1;
  }
  BufferLines seen;
  std::string order;  // R, C (copy), V (convert), in the order written
  for (std::string_view line : lines) {
    if (line.empty()) return {std::nullopt, "an empty line"};
    if (line.find('\r') != std::string_view::npos) return {std::nullopt, "a carriage return inside a line"};
    if (startsWith(line, kReadyPrefix)) {
      if (std::string fault = checkReady(line, description); !fault.empty()) return {std::nullopt, fault};
      seen.ready = true;
      order += 'R';
    } else if (startsWith(line, kCopyPrefix)) {
      if (!isDecimalInt(line.substr(kCopyPrefix.size()), INT32_MIN, INT32_MAX) || line == "copy pcm err 0") {
        return {std::nullopt, "a copy error line without a non-zero status"};
      }
      seen.copyFailed = true;
      order += 'C';
    } else if (startsWith(line, kConvertPrefix)) {
      seen.convertFailed = true;
      order += 'V';
    } else {
      return {std::nullopt, "a line the program does not define for a buffer: " + std::string(line)};
    }
  }
  // A buffer is dropped before conversion (at most a copy error), or reaches conversion:
  // a rebuild's READY line, then at most one conversion error.
  if (order != "" && order != "R" && order != "RV" && order != "V" && order != "C") {
    return {std::nullopt, "the lines came in an order no buffer can cause: " + order};
  }
  verdict.lines = seen;
  return verdict;
}

}  // namespace fuzz
