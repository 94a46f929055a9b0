// The host-facing text protocol on standard error: the line writer and every line's text.
// Callable from any thread; lines from different threads are not ordered with each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A write to a pipe is kept whole only up to PIPE_BUF (4096 bytes on Linux): the kernel may
// split a longer one anyway, so a status line longer than this is not put together first.
inline constexpr std::size_t kStatusLineRoom = 4096;

// Writes `text` plus a line feed to standard error, unchanged: in one write when the line,
// its line feed included, fits in kStatusLineRoom; a longer one in pieces, with no other
// status line between them. Returns when every byte has been accepted, or at once when
// stderr refuses it; a line stderr's reader is no longer there for is dropped without a
// SIGPIPE, and the program carries on. Takes no memory from the heap (the line is put
// together on the stack), so a capture that stops because memory ran out can still say so.
void elog(std::string_view text) noexcept;
// The same for the line `head` followed by `tail`, put together here rather than by the
// caller, which would need the heap for it.
void elog(std::string_view head, std::string_view tail) noexcept;

// A sample rate in the shortest decimal form that reads back as the same double, always
// with a fractional part and never with an exponent, however large or small: 48000.0,
// 22050.5, 1e-7 as 0.0000001, 1e23 as 100000000000000000000000.0. Non-finite rates read
// "nan", "inf", "-inf".
std::string formatRate(double hz);

std::string readyLine(double sampleRateHz, std::uint32_t channels);
std::string copyPcmErrorLine(std::int32_t status);
std::string convertErrorLine(const std::string* description);  // null: no error object
std::string startCaptureErrorLine(std::string_view description);
// "ERR stream stopped: " and `description`. Where memory may have run out, the line is
// written as elog(kStreamStoppedHead, description) instead, with the same bytes.
std::string streamStoppedLine(std::string_view description);
inline constexpr std::string_view kStreamStoppedHead = "ERR stream stopped: ";
// Standard output refused the PCM for good; `systemErrorText` is the system's own words for
// the errno, such as "No space left on device".
std::string stdoutStoppedLine(std::string_view systemErrorText);

inline constexpr std::string_view kCapturingLine = "CAPTURING";
inline constexpr std::string_view kNoDisplayLine = "ERR no display available";
inline constexpr std::string_view kNoPermissionLine = "ERR no screen-recording permission";
// The hint after kNoPermissionLine says what the user can do on their own platform
// (screenCaptureAccessHintLine() picks it): on macOS, grant the screen-recording
// permission; on Linux, where the sound server refused the program, check the cookie or the
// sandbox that stands between them.
inline constexpr std::string_view kPermissionHintLine =
    "HINT 请在 系统设置 › 隐私与安全性 › 屏幕录制 中允许 Tolvane，然后重新开始会议";
inline constexpr std::string_view kSoundServerRefusedHintLine =
    "HINT 声音服务器拒绝了 Tolvane 录音：请检查身份验证 cookie 是否与服务器一致，或在沙盒设置中允许 Tolvane 录制音频，然后重新开始会议";
