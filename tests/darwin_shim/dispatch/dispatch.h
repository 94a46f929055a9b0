// The dispatch names platform/macos/ uses. Under Objective-C, dispatch objects are
// Objective-C objects that ARC retains and releases.
// developer.apple.com/documentation/dispatch/dispatch_queue_create, dispatch_async_f,
// dispatch_sync_f, dispatch_queue_set_specific, dispatch_get_specific
#pragma once

#include "../Foundation/Foundation.h"

#pragma clang assume_nonnull begin

@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_attr <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_attr>* dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void* _Nullable);

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t _Nullable)0)

#ifdef __cplusplus
extern "C" {
#endif

dispatch_queue_t dispatch_queue_create(const char* _Nullable label, dispatch_queue_attr_t _Nullable attr)
    SHIM_MACOS(10.6);
void dispatch_async_f(dispatch_queue_t queue, void* _Nullable context, dispatch_function_t work) SHIM_MACOS(10.6);
void dispatch_sync_f(dispatch_queue_t queue, void* _Nullable context, dispatch_function_t work) SHIM_MACOS(10.6);
void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* _Nullable context,
                                 dispatch_function_t _Nullable destructor) SHIM_MACOS(10.7);
void* _Nullable dispatch_get_specific(const void* key) SHIM_MACOS(10.7);

#ifdef __cplusplus
}
#endif

#pragma clang assume_nonnull end
