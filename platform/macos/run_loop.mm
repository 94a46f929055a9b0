// The main run loop on macOS: CFRunLoopRun, kept from returning at once. A run loop with
// no source or timer returns immediately, and a command-line program's main run loop has
// none of its own, so a timer that never fires in practice holds it open.
#include <CoreFoundation/CoreFoundation.h>

#include "platform/run_loop.h"

void runMainRunLoop() {
  constexpr CFTimeInterval kAYear = 365.0 * 24 * 3600;
  CFRunLoopTimerRef keepAlive = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kAYear,
                                                     kAYear, 0, 0, [](CFRunLoopTimerRef, void*) {}, nullptr);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), keepAlive, kCFRunLoopDefaultMode);
  CFRelease(keepAlive);  // the run loop holds it now
  CFRunLoopRun();
}
