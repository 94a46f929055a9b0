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
  auto* memory = static_cast<std::byte*>(block_cache::take(bytes));
  if (memory == nullptr) return nullptr;
  try {
    return std::unique_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity, memory, bytes));
  } catch (const std::bad_alloc&) {
    block_cache::give(memory, bytes);
    return nullptr;
  }
}

void* PcmBuffer::operator new(std::size_t bytes) {
  if (void* block = block_cache::take(bytes)) return block;
  throw std::bad_alloc();
}

void PcmBuffer::operator delete(void* buffer, std::size_t bytes) noexcept { block_cache::give(buffer, bytes); }

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacityFrames, std::byte* memory,
                     std::size_t memoryBytes)
    : format_(format), capacityFrames_(capacityFrames), memory_(memory), memoryBytes_(memoryBytes) {
  const std::uint32_t buffers = format_.bufferCount();
  const std::uint64_t planeBytes = std::uint64_t{capacityFrames_} * format_.bytesPerFrameInBuffer();
  bufferList_.buffers.resize(buffers);
  for (std::uint32_t b = 0; b < buffers; ++b) {
    bufferList_.buffers[b].numberChannels = format_.channelsPerBuffer();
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

PcmBuffer::~PcmBuffer() { block_cache::give(memory_, memoryBytes_); }

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  lengthFrames_ = std::min(frames, capacityFrames_);
  for (AudioBufferView& view : bufferList_.buffers) {
    view.dataByteSize = lengthFrames_ * format_.bytesPerFrameInBuffer();
  }
}

std::int16_t* const* PcmBuffer::int16ChannelData() {
  return int16Channels_.empty() ? nullptr : int16Channels_.data();
}
