#include "platform/pulse/chunk_backlog.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace pulse {

bool ChunkBacklog::push(std::unique_ptr<const SampleBuffer> buffer) {
  std::unique_ptr<const SampleBuffer> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  waitingFrames_ += buffer->numSamples();
  waiting_.push_back(std::move(buffer));
  // Drop-oldest, not drop-newest: a host that catches up wants what is playing now, not
  // what played ten seconds ago. Buffers are small (10 ms), so the bound is tight.
  while (waitingFrames_ > capacityFrames_ && waiting_.size() > 1) {
    waitingFrames_ -= waiting_.front()->numSamples();
    droppedFrames_ += waiting_.front()->numSamples();
    dropped = std::move(waiting_.front());
    waiting_.pop_front();
  }
  return !std::exchange(drainScheduled_, true);
}

bool ChunkBacklog::pushCopy(const StreamDescription& description, const void* data, std::size_t bytes,
                            const InPlaceChange& beforePush) noexcept {
  try {
    const auto* first = static_cast<const std::byte*>(data);
    std::vector<std::byte> copy(first, first + bytes);  // one pass: no zero fill before the copy
    if (beforePush) beforePush(copy.data(), copy.size());
    return push(std::make_unique<PcmSampleBuffer>(description, std::move(copy)));
  } catch (const std::bad_alloc&) {
    // An exception would unwind through libpulse's C frames and abort the process; losing
    // one 10 ms chunk is the lesser harm, and the capture goes on.
    const std::uint32_t frameBytes = description.mBytesPerFrame * std::max<std::uint32_t>(
        (description.mFormatFlags & kFormatFlagIsNonInterleaved) != 0 ? description.mChannelsPerFrame : 1, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    droppedFrames_ += frameBytes > 0 ? static_cast<std::int64_t>(bytes / frameBytes) : 0;
    return false;
  }
}

void ChunkBacklog::drainNotScheduled() {
  std::lock_guard<std::mutex> lock(mutex_);
  drainScheduled_ = false;
}

std::unique_ptr<const SampleBuffer> ChunkBacklog::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty()) {
    drainScheduled_ = false;
    return nullptr;
  }
  std::unique_ptr<const SampleBuffer> oldest = std::move(waiting_.front());
  waiting_.pop_front();
  waitingFrames_ -= oldest->numSamples();
  return oldest;
}

std::int64_t ChunkBacklog::waitingFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingFrames_;
}

std::int64_t ChunkBacklog::droppedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedFrames_;
}

}  // namespace pulse
