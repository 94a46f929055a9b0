// The user's permission to capture what the computer shows and plays.
// Either function may be called from any thread; both may block briefly.
#pragma once

#include <string_view>

// True when this process may capture.
bool preflightScreenCaptureAccess();
// Asks the system to grant the permission; the answer arrives later, if ever, and is not
// reported here.
void requestScreenCaptureAccess();
// The HINT status line that tells the user how to grant it here: each platform words its
// own, since a setting that exists on one does not on another.
std::string_view screenCaptureAccessHintLine();
