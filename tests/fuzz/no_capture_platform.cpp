// The fuzzer hands buffers to the audio path itself and never starts a capture, so the
// capture start-up's platform calls are never made; these definitions only complete the
// link, and fail loudly should anything ever reach them.
#include <cstdlib>

#include "platform/capture_stream.h"
#include "platform/screen_capture_access.h"

bool preflightScreenCaptureAccess() { std::abort(); }
void requestScreenCaptureAccess() { std::abort(); }
void getShareableContent(ShareableContentCompletion) { std::abort(); }
std::shared_ptr<CaptureStream> CaptureStream::make(const ContentFilter&, const StreamConfiguration&, StreamDelegate&) {
  std::abort();
}
