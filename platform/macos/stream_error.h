// What the macOS backend makes of an NSError: the PlatformError the program reports. Pure
// C++, built and tested on every platform.
//
// The program reports each failure with the step that failed (Capturer: "ERR start
// capture: " and 2 while starting, "ERR stream stopped: " and 11 once capturing) and the
// error's own text. The backend's part is that text: the system's localized description
// when it gives one, else words of ours naming the code, so no line ever ends in nothing;
// then, always, the error's domain and code in parentheses. The words are the system's and
// change with its language and version; the parentheses do not, so a host tells causes
// apart by them. A stop the user asked for (kUserStopped, the system's "stop sharing") is
// reported as every other stop, with status 11, and a host knows it by the line ending in
// "(com.apple.ScreenCaptureKit.SCStreamErrorDomain -3817)".
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform_error.h"

namespace macos {

// ScreenCaptureKit's error domain and the codes of SCStreamError.Code that the stream can
// report to this program (the numbers: docs/macos.md).
inline constexpr std::string_view kStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
enum class StreamErrorCode : std::int64_t {
  kUserDeclined = -3801,           // the screen-recording permission is not granted
  kFailedToStart = -3802,
  kMissingEntitlements = -3803,
  kUserStopped = -3817,            // the user stopped the capture from the system's menu
  kFailedToStartAudioCapture = -3818,
  kSystemStoppedStream = -3821,
};

// Our words for a ScreenCaptureKit code; empty for a code or domain we do not name.
std::string_view streamErrorMeaning(std::string_view domain, std::int64_t code);

// The error to report for an NSError of `domain` and `code` whose localizedDescription is
// `description` (empty when it has none): the description when there is one, each line
// break in it a space (a status line is one line); else our meaning of the code, or
// "unknown error"; then " (<domain> <code>)", or " (<code>)" for an empty domain.
PlatformError platformErrorFrom(std::string_view domain, std::int64_t code, std::string_view description);

}  // namespace macos
