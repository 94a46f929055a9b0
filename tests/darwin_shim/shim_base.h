// Shared by the shim's headers: availability and nullability, and the plain types several
// frameworks use. Our own declarations, written from Apple's public reference for the type
// check of platform/macos/ on Linux. Never on a Mac's include path: there the SDK is.
#pragma once

#include <Availability.h>
#include <stddef.h>
#include <stdint.h>

// Introduced in macOS `version`: with an Apple target and -Werror=unguarded-availability-new,
// a use newer than the deployment target fails the check.
#define SHIM_MACOS(version) __attribute__((availability(macos, introduced = version)))

typedef unsigned char Boolean;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef double Float64;
typedef int32_t OSStatus;
typedef long CFIndex;
