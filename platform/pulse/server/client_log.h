// Keeps libpulse's own diagnostics off standard error, which carries status lines only.
#pragma once

namespace pulse {

// Main thread, before any other thread exists and before the first libpulse call (it runs
// during static initialisation). Returns true so it can initialise a constant.
bool sendClientLogToSystemLog();

}  // namespace pulse
