// How the process ends: every fatal path goes through here, so each status line is
// followed at once by its exit status. Callable from any thread.
#pragma once

#include <string_view>

enum class ExitStatus : int {
  kSignalled = 0,       // SIGINT or SIGTERM, or the run loop returned
  kStartFailed = 2,     // content query, output registration or start of capture failed
  kNoDisplay = 3,       // nothing to capture
  kNoPermission = 10,   // the user has not allowed capture
  kStreamStopped = 11,  // the stream stopped with an error while capturing
};

// Writes `line`, then ends the process with `status`. No clean-up runs.
[[noreturn]] void failWith(ExitStatus status, std::string_view line) noexcept;
// Writes the line `head` followed by `tail`, then ends as above. Takes no memory from the
// heap on the way (elog), so it is the way out when memory may have run out.
[[noreturn]] void failWith(ExitStatus status, std::string_view head, std::string_view tail) noexcept;

// Ends the process with `status` at once. Async-signal-safe.
[[noreturn]] void endProcess(ExitStatus status) noexcept;
