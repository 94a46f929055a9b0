#include "protocol/exit_status.h"

#include <unistd.h>

#include "protocol/status_lines.h"

void failWith(ExitStatus status, std::string_view line) noexcept {
  elog(line);
  endProcess(status);
}

void failWith(ExitStatus status, std::string_view head, std::string_view tail) noexcept {
  elog(head, tail);
  endProcess(status);
}

void endProcess(ExitStatus status) noexcept {
  // _exit rather than exit: other threads (the audio queue, the sound server's) are still
  // running, and static destructors and atexit handlers must not run under them. Every
  // byte the program wrote has already been handed to the kernel, so nothing is lost.
  _exit(static_cast<int>(status));
}
