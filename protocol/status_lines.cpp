#include "protocol/status_lines.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/write_without_sigpipe.h"

void elog(std::string_view text) noexcept { elog(text, {}); }

void elog(std::string_view head, std::string_view tail) noexcept {
  // A status line that cannot be written has nowhere left to be reported, so it is dropped.
  // A host may close its end of stderr while it still reads the PCM; that must not end the
  // capture, nor look like the SIGPIPE end that means the host closed stdout.
  const std::size_t bytes = head.size() + tail.size() + 1;
  if (bytes <= kStatusLineRoom) {
    // One write for the whole line, so a line from another thread can never land inside it.
    char line[kStatusLineRoom];
    char* const tailAt = std::copy(head.begin(), head.end(), line);
    *std::copy(tail.begin(), tail.end(), tailAt) = '\n';
    static_cast<void>(writeAllWithoutSigpipe(STDERR_FILENO, line, bytes));
    return;
  }
  const std::string_view pieces[] = {head, tail, "\n"};
  static_cast<void>(writeAllWithoutSigpipe(STDERR_FILENO, pieces));
}

namespace {

// A finite double as its shortest digits that read back: sign, digits d1 d2 ... and the
// power of ten of d1, so 48000.0 is {false, "48", 4} and 0.001 is {false, "1", -3}.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

std::optional<ShortestDigits> shortestDigits(double value) {
  // The scientific form carries them: "-d.ddde-308" at its longest fits here.
  char buffer[32];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (result.ec != std::errc()) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  ShortestDigits shortest;
  shortest.negative = text.front() == '-';
  if (shortest.negative) text.remove_prefix(1);
  const std::size_t exponentAt = text.find('e');
  for (char c : text.substr(0, exponentAt)) {
    if (c != '.') shortest.digits.push_back(c);
  }
  // "e+05" or "e-308": from_chars takes a minus sign but not a plus.
  std::string_view exponent = text.substr(exponentAt + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  if (std::from_chars(exponent.data(), exponent.data() + exponent.size(), shortest.exponent).ec != std::errc()) {
    return std::nullopt;
  }
  return shortest;
}

}  // namespace

std::string formatRate(double hz) {
  if (std::isnan(hz)) return "nan";
  if (std::isinf(hz)) return hz > 0 ? "inf" : "-inf";
  // Laid out in fixed notation by hand rather than by the library's fixed form, which
  // needs over 300 characters for huge and tiny rates and, past 2^53, prints the double's
  // exact integer instead of its shortest digits (1e23 as 99999999999999991611392).
  const std::optional<ShortestDigits> shortest = shortestDigits(hz);
  if (!shortest) return "?";  // not reached: every finite double has a scientific form
  const std::string& digits = shortest->digits;
  const auto count = static_cast<int>(digits.size());
  // How many digits stand before the point; zeros fill any gap between digits and point.
  const int beforePoint = shortest->exponent + 1;
  std::string text = shortest->negative ? "-" : "";
  if (beforePoint <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-beforePoint), '0') + digits;
  } else if (beforePoint >= count) {
    text += digits + std::string(static_cast<std::size_t>(beforePoint - count), '0') + ".0";
  } else {
    const auto split = static_cast<std::size_t>(beforePoint);
    text += digits.substr(0, split) + "." + digits.substr(split);
  }
  return text;
}

std::string readyLine(double sampleRateHz, std::uint32_t channels) {
  return "READY in=" + formatRate(sampleRateHz) + "Hz/" + std::to_string(channels) +
         "ch → out=16000Hz/1ch/s16le";
}

std::string copyPcmErrorLine(std::int32_t status) { return "copy pcm err " + std::to_string(status); }

std::string convertErrorLine(const std::string* description) {
  return description != nullptr ? "convert err " + *description : std::string("convert err ?");
}

std::string startCaptureErrorLine(std::string_view description) {
  return "ERR start capture: " + std::string(description);
}

std::string streamStoppedLine(std::string_view description) {
  return std::string(kStreamStoppedHead) + std::string(description);
}

std::string stdoutStoppedLine(std::string_view systemErrorText) {
  return streamStoppedLine("standard output: " + std::string(systemErrorText));
}
