// The CoreFoundation names platform/macos/ uses: the run loop and a timer on it.
// developer.apple.com/documentation/corefoundation/cfrunlooprun(), cfrunloopgetcurrent(),
// cfrunlooptimercreate(_:_:_:_:_:_:_:), cfrunloopaddtimer(_:_:_:), cfabsolutetimegetcurrent(),
// cfrelease(_:), kcfrunloopdefaultmode, kcfallocatordefault
#pragma once

#include "../shim_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef unsigned long CFOptionFlags;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef CFStringRef CFRunLoopMode;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopTimer* CFRunLoopTimerRef;
typedef struct CFRunLoopTimerContext CFRunLoopTimerContext;
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

extern const CFAllocatorRef kCFAllocatorDefault SHIM_MACOS(10.0);
extern const CFRunLoopMode kCFRunLoopDefaultMode SHIM_MACOS(10.0);

void CFRunLoopRun(void) SHIM_MACOS(10.0);
CFRunLoopRef CFRunLoopGetCurrent(void) SHIM_MACOS(10.0);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) SHIM_MACOS(10.0);
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) SHIM_MACOS(10.0);
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) SHIM_MACOS(10.0);
void CFRelease(CFTypeRef cf) SHIM_MACOS(10.0);

#ifdef __cplusplus
}
#endif
