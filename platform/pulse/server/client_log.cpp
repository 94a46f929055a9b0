#include "platform/pulse/server/client_log.h"

#include <cstdlib>

namespace pulse {

bool sendClientLogToSystemLog() {
  // libpulse prints its warnings and errors ("Failed to load cookie file", "XDG_RUNTIME_DIR
  // is not owned by us", ...) to stderr unless its environment picks another target, and
  // it reads that choice once, at its first log call. The system log keeps those lines for
  // whoever debugs the machine, while the host sees only our status lines. A target the
  // user chose (syslog or journal) is left alone; neither is stderr.
  setenv("PULSE_LOG_SYSLOG", "1", 0);
  return true;
}

}  // namespace pulse
