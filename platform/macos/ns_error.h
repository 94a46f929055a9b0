// NSError → PlatformError, for every failure the macOS backend reports. Objective-C++:
// included only by platform/macos/*.mm.
#pragma once

#include "platform/platform_error.h"

@class NSError;

namespace macos {

// The error's text as the program reports it (stream_error.h decides it); a nil error
// stands for a failure the system gave no object for.
PlatformError platformErrorOf(NSError* _Nullable error);

}  // namespace macos
