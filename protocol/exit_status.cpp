#include "protocol/exit_status.h"

#include <unistd.h>

#include "protocol/status_lines.h"

void failWith(ExitStatus status, std::string_view line) {
  elog(line);
  endProcess(status);
}

void endProcess(ExitStatus status) {
  // _exit rather than exit: other threads (the audio queue, the sound server's) are still
  // running, and static destructors and atexit handlers must not run under them. Every
  // byte the program wrote has already been handed to the kernel, so nothing is lost.
  _exit(static_cast<int>(status));
}
