// Screen-capture access on macOS: the Screen Recording permission, through CoreGraphics.
#include "platform/screen_capture_access.h"

#include <CoreGraphics/CoreGraphics.h>

#include "protocol/status_lines.h"

bool preflightScreenCaptureAccess() { return CGPreflightScreenCaptureAccess(); }

void requestScreenCaptureAccess() {
  // The answer is the user's and comes later: the prompt's result is not what decides this
  // run, which ends with the permission status either way.
  static_cast<void>(CGRequestScreenCaptureAccess());
}

std::string_view screenCaptureAccessHintLine() { return kPermissionHintLine; }
