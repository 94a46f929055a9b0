// The CoreGraphics names platform/macos/ uses: the display ID and screen-capture access
// (macOS 10.15; the reference pages are not among those stored, see docs/macos.md).
#pragma once

#include "../shim_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CGDirectDisplayID;
bool CGPreflightScreenCaptureAccess(void) SHIM_MACOS(10.15);
bool CGRequestScreenCaptureAccess(void) SHIM_MACOS(10.15);

#ifdef __cplusplus
}
#endif
