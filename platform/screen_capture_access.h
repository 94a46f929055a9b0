// The user's permission to capture what the computer shows and plays.
// Either function may be called from any thread; both may block briefly.
#pragma once

// True when this process may capture.
bool preflightScreenCaptureAccess();
// Asks the system to grant the permission; the answer arrives later, if ever, and is not
// reported here.
void requestScreenCaptureAccess();
