// The Foundation names platform/macos/ uses: NSObject, NSString, NSArray, NSError.
// developer.apple.com/documentation/foundation/...
#pragma once

#include "../shim_base.h"
#include "../CoreFoundation/CoreFoundation.h"

#pragma clang assume_nonnull begin

typedef signed char BOOL;  // objective-c/bool: signed char on x86-64; either way a 0/1 value
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil nullptr  // the .mm files are Objective-C++
typedef long NSInteger;
typedef unsigned long NSUInteger;

@class NSString;

@protocol NSObject
- (BOOL)isEqual:(nullable id)object;
@property(readonly) NSUInteger hash;
@end

__attribute__((objc_root_class))
@interface NSObject <NSObject>
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
@end

@interface NSString : NSObject
@property(nullable, readonly) const char* UTF8String;
- (BOOL)isEqualToString:(NSString*)aString;
@end

@interface NSArray<__covariant ObjectType> : NSObject
+ (instancetype)array;
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)index;
@end

typedef NSString* NSErrorDomain;

@interface NSError : NSObject
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
@property(readonly, copy) NSString* localizedDescription;
@end

#pragma clang assume_nonnull end
