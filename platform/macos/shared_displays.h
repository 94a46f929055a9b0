// The SCDisplay objects of the last shareable-content answer, kept by display ID: the
// program's ContentFilter names a display by ID only, and the stream needs the object.
// Objective-C++: included only by platform/macos/*.mm. Thread-safe.
#pragma once

#include <cstdint>

@class SCDisplay;

namespace macos {

// The display of the last answer with this ID; nil when it had none.
SCDisplay* _Nullable sharedDisplay(std::uint32_t displayId);

}  // namespace macos
