#include "platform/macos/stream_error.h"

#include <string>

namespace macos {

std::string_view streamErrorMeaning(std::string_view domain, std::int64_t code) {
  if (domain != kStreamErrorDomain) return {};
  switch (static_cast<StreamErrorCode>(code)) {
    case StreamErrorCode::kUserDeclined: return "the screen-recording permission was not granted";
    case StreamErrorCode::kFailedToStart: return "the stream failed to start";
    case StreamErrorCode::kMissingEntitlements: return "the program lacks the entitlements for capture";
    case StreamErrorCode::kUserStopped: return "the user stopped the capture";
    case StreamErrorCode::kFailedToStartAudioCapture: return "the audio capture failed to start";
    case StreamErrorCode::kSystemStoppedStream: return "the system stopped the stream";
  }
  return {};
}

PlatformError platformErrorFrom(std::string_view domain, std::int64_t code, std::string_view description) {
  std::string text;
  if (!description.empty()) {
    text = description;
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
  } else {
    const std::string_view meaning = streamErrorMeaning(domain, code);
    text = meaning.empty() ? std::string_view("unknown error") : meaning;
  }
  text += " (";
  if (!domain.empty()) {
    text += domain;
    text += ' ';
  }
  text += std::to_string(code);
  text += ')';
  return PlatformError{std::move(text)};
}

}  // namespace macos
