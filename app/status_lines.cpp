#include "app/status_lines.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/file_handle.h"

void elog(std::string_view text) {
  // One write for the whole line, so a line from another thread can never land inside it.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // A status line that cannot be written has nowhere left to be reported: it is dropped.
  static_cast<void>(FileHandle::standardError().writeData(line.data(), line.size()));
}

std::string formatRate(double hz) {
  if (std::isnan(hz)) return "nan";
  if (std::isinf(hz)) return hz > 0 ? "inf" : "-inf";
  char digits[64];
  // Shortest round-trip form, never in exponent notation (a rate of 1e30 would otherwise
  // lose its fraction marker).
  const auto result = std::to_chars(digits, digits + sizeof digits, hz, std::chars_format::fixed);
  std::string text(digits, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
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
  return "ERR stream stopped: " + std::string(description);
}

std::string stdoutStoppedLine(std::string_view systemErrorText) {
  return streamStoppedLine("standard output: " + std::string(systemErrorText));
}
