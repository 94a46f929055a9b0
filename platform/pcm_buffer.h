// PCM buffers: a block of sample memory in one AudioFormat, with a capacity and a count of
// valid frames. Not thread-safe; a buffer belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_format.h"
#include "platform/block_cache.h"

// One contiguous run of sample memory and the channels interleaved in it.
struct AudioBufferView {
  std::uint32_t numberChannels = 0;
  std::uint32_t dataByteSize = 0;  // bytes of valid frames (frame length × bytes per frame)
  void* data = nullptr;
};

// The buffer list form that sample-buffer copies write into: one entry when interleaved,
// one per channel otherwise. Named apart from CoreAudio's global AudioBufferList, which the
// macOS backend includes beside this header and fills from it.
struct PcmBufferList {
  std::vector<AudioBufferView, block_cache::Allocator<AudioBufferView>> buffers;
};

class PcmBuffer {
 public:
  // Empty (none) for a zero capacity or one whose memory cannot be had. The samples are
  // unspecified until written: every user fills the frames it then declares valid.
  static std::unique_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);
  ~PcmBuffer();
  // A buffer is made and released for every fragment of audio: it and its memory come
  // from the thread's block cache rather than the heap.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* buffer, std::size_t bytes) noexcept;
  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacityFrames_; }
  std::uint32_t frameLength() const { return lengthFrames_; }
  // Clamped to the capacity. Updates the byte sizes of the buffer list.
  void setFrameLength(std::uint32_t frames);

  // The sample memory, sized to the current frame length. Valid while the buffer lives.
  PcmBufferList& mutableAudioBufferList() { return bufferList_; }
  const PcmBufferList& audioBufferList() const { return bufferList_; }
  // One pointer per channel for s16 formats (all pointing into one run when interleaved:
  // channel c starts at element c, stride = channel count). Null for every other format.
  std::int16_t* const* int16ChannelData();

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t capacityFrames, std::byte* memory, std::size_t memoryBytes);

  AudioFormat format_;
  std::uint32_t capacityFrames_;
  std::uint32_t lengthFrames_ = 0;
  std::byte* memory_;  // owned, from the block cache
  std::size_t memoryBytes_;
  PcmBufferList bufferList_;
  std::vector<std::int16_t*, block_cache::Allocator<std::int16_t*>> int16Channels_;
};
