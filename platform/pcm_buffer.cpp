#include "platform/pcm_buffer.h"

#include <algorithm>
#include <new>

namespace {

// Larger requests are refused rather than attempted: no real stream needs a gigabyte in
// one buffer, and a failed giant allocation must not take the process down.
constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{1} << 30;

}  // namespace

std::unique_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (frameCapacity == 0) return nullptr;
  const std::uint64_t bytes = std::uint64_t{frameCapacity} * format.bytesPerSample() * format.channelCount();
  if (bytes > kMaxBufferBytes) return nullptr;
  auto* memory = new (std::nothrow) std::byte[bytes]();
  if (memory == nullptr) return nullptr;
  return std::unique_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity, memory));
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacityFrames, std::byte* memory)
    : format_(format), capacityFrames_(capacityFrames), memory_(memory) {
  const std::uint32_t buffers = format_.bufferCount();
  const std::uint64_t planeBytes = std::uint64_t{capacityFrames_} * format_.bytesPerFrameInBuffer();
  bufferList_.buffers.resize(buffers);
  for (std::uint32_t b = 0; b < buffers; ++b) {
    bufferList_.buffers[b].numberChannels = format_.isInterleaved() ? format_.channelCount() : 1;
    bufferList_.buffers[b].data = memory_ + b * planeBytes;
  }
  if (format_.sampleType() == SampleType::kInt16) {
    auto* samples = reinterpret_cast<std::int16_t*>(memory_);
    for (std::uint32_t c = 0; c < format_.channelCount(); ++c) {
      int16Channels_.push_back(format_.isInterleaved() ? samples + c : samples + c * std::uint64_t{capacityFrames_});
    }
  }
  setFrameLength(0);
}

PcmBuffer::~PcmBuffer() { delete[] memory_; }

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  lengthFrames_ = std::min(frames, capacityFrames_);
  for (AudioBufferView& view : bufferList_.buffers) {
    view.dataByteSize = lengthFrames_ * format_.bytesPerFrameInBuffer();
  }
}

std::int16_t* const* PcmBuffer::int16ChannelData() {
  return int16Channels_.empty() ? nullptr : int16Channels_.data();
}
