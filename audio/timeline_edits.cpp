#include "audio/timeline_edits.h"

#include <cstdlib>
#include <cstring>

void cutLeadingFrames(PcmBuffer& buffer, std::uint32_t frames) {
  const std::uint32_t length = buffer.frameLength();
  if (frames == 0 || length == 0) return;
  if (frames >= length) {
    buffer.setFrameLength(0);
    return;
  }
  // Every entry of the list holds whole frames (all channels interleaved, or one channel),
  // so one byte count per frame and entry moves each the same way.
  for (auto& view : buffer.mutableAudioBufferList().buffers) {
    const std::size_t bytesPerFrame = view.dataByteSize / length;
    auto* bytes = static_cast<unsigned char*>(view.data);
    std::memmove(bytes, bytes + frames * bytesPerFrame, (length - frames) * bytesPerFrame);
  }
  buffer.setFrameLength(length - frames);
}

void fillWithSilence(PcmBuffer& buffer) {
  buffer.setFrameLength(buffer.frameCapacity());
  for (auto& view : buffer.mutableAudioBufferList().buffers) std::memset(view.data, 0, view.dataByteSize);
}

namespace {

// The sample whose neighbourhood is quietest, from 1 to length - 2.
std::uint32_t quietestPoint(const std::int16_t* samples, std::uint32_t length) {
  std::uint32_t best = 1;
  long bestLevel = -1;
  for (std::uint32_t i = 1; i + 1 < length; ++i) {
    const long level = std::labs(samples[i - 1]) + std::labs(samples[i]) + std::labs(samples[i + 1]);
    if (bestLevel < 0 || level < bestLevel) {
      best = i;
      bestLevel = level;
    }
  }
  return best;
}

}  // namespace

bool slipOneSample(std::int16_t* samples, std::uint32_t& length, std::uint32_t capacity, int direction) {
  if (length < 3 || direction == 0) return false;
  if (direction > 0 && length >= capacity) return false;
  const std::uint32_t at = quietestPoint(samples, length);
  if (direction > 0) {
    std::memmove(samples + at + 1, samples + at, (length - at) * sizeof(std::int16_t));
    ++length;
  } else {
    std::memmove(samples + at, samples + at + 1, (length - at - 1) * sizeof(std::int16_t));
    --length;
  }
  return true;
}
