// The host-facing text protocol on standard error: the line writer and every line's text.
// Callable from any thread; lines from different threads are not ordered with each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes `text` plus a line feed to standard error in one write, unchanged. Returns when
// every byte has been accepted, or at once when stderr refuses it; a line stderr's reader
// is no longer there for is dropped without a SIGPIPE, and the program carries on.
void elog(std::string_view text);

// A sample rate in the shortest decimal form that reads back as the same double, always
// with a fractional part and never with an exponent, however large or small: 48000.0,
// 22050.5, 1e-7 as 0.0000001, 1e23 as 100000000000000000000000.0. Non-finite rates read
// "nan", "inf", "-inf".
std::string formatRate(double hz);

std::string readyLine(double sampleRateHz, std::uint32_t channels);
std::string copyPcmErrorLine(std::int32_t status);
std::string convertErrorLine(const std::string* description);  // null: no error object
std::string startCaptureErrorLine(std::string_view description);
std::string streamStoppedLine(std::string_view description);
// Standard output refused the PCM for good; `systemErrorText` is the system's own words for
// the errno, such as "No space left on device".
std::string stdoutStoppedLine(std::string_view systemErrorText);

inline constexpr std::string_view kCapturingLine = "CAPTURING";
inline constexpr std::string_view kNoDisplayLine = "ERR no display available";
inline constexpr std::string_view kNoPermissionLine = "ERR no screen-recording permission";
inline constexpr std::string_view kPermissionHintLine =
    "HINT 请在 系统设置 › 隐私与安全性 › 屏幕录制 中允许 Tolvane，然后重新开始会议";
