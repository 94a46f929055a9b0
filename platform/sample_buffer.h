// Sample buffers: what the capture stream delivers, one block of media with its format.
// Read only through the operations below; the reader never sees how a backend stores it.
// A sample buffer is immutable once delivered and may be read from any one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio_format.h"
#include "platform/monotonic_clock.h"
#include "platform/pcm_buffer.h"
#include "platform/stream_description.h"

// Statuses of SampleBuffer::copyPcmInto besides 0 (success): CoreMedia's own numbers with
// CoreMedia's meaning, since the macOS backend passes CoreMedia's status through and every
// backend should report a fault alike.
// A frame range outside the buffer: CoreMedia's "sample index out of range".
inline constexpr std::int32_t kSampleBufferCopyOutOfRange = -12734;
// A destination list with other buffers or less room than the frames need: "array too small".
inline constexpr std::int32_t kSampleBufferCopyLayoutMismatch = -12737;
// Samples that cannot be read (not laid out, not there yet): "buffer not ready".
inline constexpr std::int32_t kSampleBufferCopyNoData = -12733;
// A required argument missing (a null destination pointer on macOS): "required parameter
// missing". Our own backends take references and never return it.
inline constexpr std::int32_t kSampleBufferCopyRequiredParameterMissing = -12731;

// Describes a sample buffer's media; for audio it may carry a stream description.
class FormatDescription {
 public:
  explicit FormatDescription(std::optional<StreamDescription> description)
      : description_(description) {}
  // Empty (none) for media that is not audio or whose description could not be read.
  const std::optional<StreamDescription>& streamDescription() const { return description_; }

 private:
  std::optional<StreamDescription> description_;
};

class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  // True once the samples can be read.
  virtual bool isDataReady() const = 0;
  // Null (none) when the buffer carries no format description.
  virtual const FormatDescription* formatDescription() const = 0;
  // Frames in the buffer.
  virtual std::int64_t numSamples() const = 0;
  // Copies frames [frameOffset, frameOffset + frameCount) into `destination`, which must
  // have the buffer's own layout (same number of buffers and channels per buffer, room for
  // the frames). Returns 0, or a negative status and leaves the destination unspecified.
  virtual std::int32_t copyPcmInto(std::int32_t frameOffset, std::int32_t frameCount,
                                   PcmBufferList& destination) const = 0;
  // When the buffer's first frame was captured, on the program's monotonic clock (the one
  // that stops while the machine sleeps), as closely as the backend knows it; none when it
  // cannot say.
  virtual std::optional<MonotonicTime> captureTime() const { return std::nullopt; }
};

// A ready audio sample buffer that owns its PCM bytes, laid out as `description` says.
// Backends build these from what the sound source hands them.
class PcmSampleBuffer final : public SampleBuffer {
 public:
  // `bytes` holds whole frames: interleaved, or the channel planes one after another.
  PcmSampleBuffer(const StreamDescription& description, std::vector<std::byte> bytes);

  // Before it is delivered again: makes this buffer carry a copy of `bytes` bytes laid out
  // as `description` says, reusing its memory where it is large enough. On bad_alloc the
  // buffer is left empty.
  void refill(const StreamDescription& description, const void* data, std::size_t bytes);
  // The bytes, to change in place before the buffer is delivered.
  std::byte* mutableBytes() { return bytes_.data(); }
  std::size_t byteCount() const { return bytes_.size(); }

  bool isDataReady() const override { return true; }
  const FormatDescription* formatDescription() const override { return &formatDescription_; }
  std::int64_t numSamples() const override { return frames_; }
  std::int32_t copyPcmInto(std::int32_t frameOffset, std::int32_t frameCount,
                           PcmBufferList& destination) const override;
  std::optional<MonotonicTime> captureTime() const override { return captureTime_; }
  // Before it is delivered: when its first frame was captured (none: not known).
  void setCaptureTime(std::optional<MonotonicTime> time) { captureTime_ = time; }

 private:
  FormatDescription formatDescription_;
  std::shared_ptr<const AudioFormat> layout_;  // none when the description cannot be laid out
  std::vector<std::byte> bytes_;
  std::int64_t frames_;
  std::optional<MonotonicTime> captureTime_;
};
