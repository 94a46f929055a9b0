// A CoreMedia sample buffer seen through the program's SampleBuffer: made on the stack for
// one output callback, around a CMSampleBufferRef that ScreenCaptureKit keeps alive for
// that long (no retain, no copy). Read on the callback's queue only.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <optional>

#include "platform/sample_buffer.h"

namespace macos {

class CoreMediaSampleBuffer final : public SampleBuffer {
 public:
  // Reads the format description once: the program asks for it more than once per buffer.
  explicit CoreMediaSampleBuffer(CMSampleBufferRef buffer);

  bool isDataReady() const override;
  const FormatDescription* formatDescription() const override;
  std::int64_t numSamples() const override;
  // CoreMedia's own status, passed through; kSampleBufferCopyLayoutMismatch (CoreMedia's
  // "array too small") before asking it when the list has more buffers than the stack
  // list here holds.
  std::int32_t copyPcmInto(std::int32_t frameOffset, std::int32_t frameCount,
                           PcmBufferList& destination) const override;
  // From the presentation time (capture_time.h).
  std::optional<MonotonicTime> captureTime() const override;

 private:
  CMSampleBufferRef buffer_;
  std::optional<FormatDescription> formatDescription_;  // none: the buffer has none
};

}  // namespace macos
