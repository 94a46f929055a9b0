#include "platform/macos/cm_sample_buffer.h"

#include <CoreAudioTypes/CoreAudioTypes.h>

#include "platform/macos/capture_time.h"
#include "platform/macos/stream_description_copy.h"

namespace macos {

namespace {

// ScreenCaptureKit delivers one or two channels: at most two planes. A list with more is
// refused rather than given a heap allocation on the audio queue.
constexpr std::size_t kMaxPlanes = 2;

// AudioBufferList is a variable-length record whose mBuffers run past its declared one:
// the record followed by room for the rest, as CoreAudio lays such lists out.
struct StackBufferList {
  AudioBufferList list;
  AudioBuffer more[kMaxPlanes - 1];
};

std::optional<FormatDescription> readFormatDescription(CMSampleBufferRef buffer) {
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer);
  if (format == nullptr) return std::nullopt;
  const AudioStreamBasicDescription* basic = CMAudioFormatDescriptionGetStreamBasicDescription(format);
  if (basic == nullptr) return FormatDescription(std::nullopt);  // not audio
  return FormatDescription(streamDescriptionFrom(*basic));
}

}  // namespace

CoreMediaSampleBuffer::CoreMediaSampleBuffer(CMSampleBufferRef buffer)
    : buffer_(buffer), formatDescription_(readFormatDescription(buffer)) {}

bool CoreMediaSampleBuffer::isDataReady() const { return CMSampleBufferDataIsReady(buffer_) != 0; }

const FormatDescription* CoreMediaSampleBuffer::formatDescription() const {
  return formatDescription_ ? &*formatDescription_ : nullptr;
}

std::int64_t CoreMediaSampleBuffer::numSamples() const {
  return static_cast<std::int64_t>(CMSampleBufferGetNumSamples(buffer_));
}

std::int32_t CoreMediaSampleBuffer::copyPcmInto(std::int32_t frameOffset, std::int32_t frameCount,
                                                PcmBufferList& destination) const {
  const std::size_t planes = destination.buffers.size();
  if (planes == 0 || planes > kMaxPlanes) return kSampleBufferCopyLayoutMismatch;
  StackBufferList stack{};
  stack.list.mNumberBuffers = static_cast<UInt32>(planes);
  AudioBuffer* entries = stack.list.mBuffers;
  for (std::size_t i = 0; i < planes; ++i) {
    const AudioBufferView& view = destination.buffers[i];
    entries[i].mNumberChannels = view.numberChannels;
    entries[i].mDataByteSize = view.dataByteSize;
    entries[i].mData = view.data;
  }
  return CMSampleBufferCopyPCMDataIntoAudioBufferList(buffer_, frameOffset, frameCount, &stack.list);
}

std::optional<MonotonicTime> CoreMediaSampleBuffer::captureTime() const {
  const CMTime time = CMSampleBufferGetPresentationTimeStamp(buffer_);
  return captureTimeFromHostTime(PresentationTime{time.value, time.timescale, time.flags, time.epoch});
}

}  // namespace macos
