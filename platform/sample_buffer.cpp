#include "platform/sample_buffer.h"

#include <cstring>


namespace {

std::int64_t wholeFrames(const StreamDescription& d, std::size_t bytes) {
  const std::uint64_t bytesPerAllBuffers = std::uint64_t{d.mBytesPerFrame} * d.planeCount();
  return bytesPerAllBuffers == 0 ? 0 : static_cast<std::int64_t>(bytes / bytesPerAllBuffers);
}

}  // namespace

PcmSampleBuffer::PcmSampleBuffer(const StreamDescription& description, std::vector<std::byte> bytes)
    : formatDescription_(description),
      layout_(AudioFormat::fromStreamDescription(description)),
      bytes_(std::move(bytes)),
      frames_(wholeFrames(description, bytes_.size())) {}

void PcmSampleBuffer::refill(const StreamDescription& description, const void* data, std::size_t bytes) {
  frames_ = 0;
  captureTime_.reset();  // a recycled buffer must not carry the time of the audio it held
  const auto* first = static_cast<const std::byte*>(data);
  bytes_.assign(first, first + bytes);  // on bad_alloc the buffer stays empty
  // The layout stays while the stream's format does, which is nearly always.
  if (!(*formatDescription_.streamDescription() == description)) {
    std::shared_ptr<const AudioFormat> layout = AudioFormat::fromStreamDescription(description);
    formatDescription_ = FormatDescription(description);
    layout_ = std::move(layout);
  }
  frames_ = wholeFrames(description, bytes_.size());
}

std::int32_t PcmSampleBuffer::copyPcmInto(std::int32_t frameOffset, std::int32_t frameCount,
                                          PcmBufferList& destination) const {
  if (frameOffset < 0 || frameCount < 0 || std::int64_t{frameOffset} + frameCount > frames_) {
    return kSampleBufferCopyOutOfRange;
  }
  const AudioFormat* format = layout_.get();
  if (format == nullptr) return kSampleBufferCopyNoData;
  if (destination.buffers.size() != format->bufferCount()) return kSampleBufferCopyLayoutMismatch;

  const std::size_t frameBytes = format->bytesPerFrameInBuffer();
  const std::size_t planeBytes = static_cast<std::size_t>(frames_) * frameBytes;
  const std::size_t copyBytes = static_cast<std::size_t>(frameCount) * frameBytes;
  const std::uint32_t channelsPerBuffer = format->channelsPerBuffer();
  for (const AudioBufferView& view : destination.buffers) {
    if (view.numberChannels != channelsPerBuffer || view.dataByteSize < copyBytes || view.data == nullptr) {
      return kSampleBufferCopyLayoutMismatch;
    }
  }
  for (std::size_t b = 0; b < destination.buffers.size(); ++b) {
    const std::byte* source = bytes_.data() + b * planeBytes + static_cast<std::size_t>(frameOffset) * frameBytes;
    std::memcpy(destination.buffers[b].data, source, copyBytes);
  }
  return 0;
}
