// The older form of the SDK's version macros (Apple's <AvailabilityMacros.h>), which
// GoogleTest includes on Apple targets: the SDK's version and the deployment target, as
// <Availability.h> in tests/darwin_shim gives them.
#pragma once

#include <Availability.h>

#define MAC_OS_X_VERSION_MIN_REQUIRED __MAC_OS_X_VERSION_MIN_REQUIRED
#define MAC_OS_X_VERSION_MAX_ALLOWED __MAC_OS_X_VERSION_MAX_ALLOWED
