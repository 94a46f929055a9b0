#include "platform/macos/ns_error.h"

#include <Foundation/Foundation.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <string_view>

#include "platform/macos/stream_error.h"

namespace macos {

namespace {

std::string_view viewOf(NSString* _Nullable text) {
  const char* utf8 = text.UTF8String;
  return utf8 == nullptr ? std::string_view() : std::string_view(utf8);
}

}  // namespace

PlatformError platformErrorOf(NSError* _Nullable error) {
  if (error == nil) return platformErrorFrom("", 0, "");
  // The domain is compared as the framework's own constant, so our copy of its string
  // matters only for the words of a code we name.
  const bool fromStream = [error.domain isEqualToString:SCStreamErrorDomain];
  const std::string_view domain = fromStream ? kStreamErrorDomain : viewOf(error.domain);
  return platformErrorFrom(domain, static_cast<std::int64_t>(error.code), viewOf(error.localizedDescription));
}

}  // namespace macos
