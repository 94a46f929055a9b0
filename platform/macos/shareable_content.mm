// Shareable content on macOS: ScreenCaptureKit's displays, in its order, each kept as the
// object the stream's filter will need.
#include <Foundation/Foundation.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/macos/ns_error.h"
#include "platform/macos/shared_displays.h"

namespace {

// The backend's one piece of state: what getShareableContent saw, for CaptureStream::make.
// Written on a ScreenCaptureKit thread, read on the program's start-up thread.
struct DisplayDirectory {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, SCDisplay*> byId;  // strong references (ARC)
};

DisplayDirectory& directory() {
  static DisplayDirectory shared;
  return shared;
}

std::shared_ptr<const ShareableContent> rememberDisplays(SCShareableContent* content) {
  std::vector<Display> displays;
  std::unordered_map<std::uint32_t, SCDisplay*> byId;
  NSArray<SCDisplay*>* found = content.displays;
  for (NSUInteger i = 0; i < found.count; ++i) {
    SCDisplay* display = found[i];
    const std::uint32_t id = display.displayID;
    displays.push_back(Display{id, "display " + std::to_string(id)});
    byId.emplace(id, display);
  }
  {
    std::lock_guard<std::mutex> lock(directory().mutex);
    directory().byId = std::move(byId);
  }
  return std::make_shared<const ShareableContent>(std::move(displays));
}

}  // namespace

void getShareableContent(ShareableContentCompletion completion) {
  // The handler runs on a ScreenCaptureKit queue; it only hands the answer over.
  [SCShareableContent getShareableContentWithCompletionHandler:^(SCShareableContent* _Nullable content,
                                                                 NSError* _Nullable error) {
    if (content == nil || error != nil) {
      completion(nullptr, macos::platformErrorOf(error));
      return;
    }
    completion(rememberDisplays(content), std::nullopt);
  }];
}

namespace macos {

SCDisplay* _Nullable sharedDisplay(std::uint32_t displayId) {
  std::lock_guard<std::mutex> lock(directory().mutex);
  const auto found = directory().byId.find(displayId);
  return found == directory().byId.end() ? nil : found->second;
}

}  // namespace macos
