#include "platform/pulse/chunk_backlog.h"

#include <utility>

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
