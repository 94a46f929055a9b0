// The SDK's version macros (Apple's <Availability.h>): __MAC_OS_X_VERSION_MAX_ALLOWED is the
// version of the SDK being built against, and code guards a name that only a newer SDK
// declares with it; __MAC_OS_X_VERSION_MIN_REQUIRED is the deployment target. The check
// says which SDK the shim stands in for with SHIM_SDK_VERSION (14.4 is 140400), and the
// shim's headers declare a name only from the SDK version that brought it.
#pragma once

#ifndef SHIM_SDK_VERSION
#error "say which macOS SDK the shim stands in for: -DSHIM_SDK_VERSION=140400 for 14.4"
#endif

#define __MAC_13_0 130000
#define __MAC_14_0 140000
#define __MAC_14_4 140400
#define __MAC_15_0 150000
#define __MAC_OS_X_VERSION_MAX_ALLOWED SHIM_SDK_VERSION
#ifdef __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#define __MAC_OS_X_VERSION_MIN_REQUIRED __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#endif
