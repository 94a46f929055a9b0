#include "platform/pulse/chunk_backlog.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace pulse {

ChunkBacklog::ChunkBacklog(std::int64_t capacityFrames) : capacityFrames_(capacityFrames) {
  spares_.reserve(kSpares);
}

ChunkBacklog::~ChunkBacklog() = default;

bool ChunkBacklog::push(std::unique_ptr<PcmSampleBuffer> buffer) {
  std::unique_ptr<PcmSampleBuffer> freed;  // outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t frames = buffer->numSamples();
  waiting_.push_back(std::move(buffer));
  waitingFrames_ += frames;
  // Drop-oldest, not drop-newest: a host that catches up wants what is playing now, not
  // what played ten seconds ago. Buffers are small (one fragment), so the bound is tight.
  while (waitingFrames_ > capacityFrames_ && waiting_.size() > 1) {
    waitingFrames_ -= waiting_.front()->numSamples();
    droppedFrames_ += waiting_.front()->numSamples();
    freed = keepSpare(waiting_.pop_front());
  }
  return !std::exchange(drainScheduled_, true);
}

bool ChunkBacklog::pushCopy(const StreamDescription& description, const void* data, std::size_t bytes,
                            const InPlaceChange& beforePush) noexcept {
  std::unique_ptr<PcmSampleBuffer> chunk;
  try {
    chunk = takeSpare();
    if (chunk != nullptr) {
      chunk->refill(description, data, bytes);
    } else {
      const auto* first = static_cast<const std::byte*>(data);
      chunk = std::make_unique<PcmSampleBuffer>(description, std::vector<std::byte>(first, first + bytes));
    }
    if (beforePush) beforePush(chunk->mutableBytes(), chunk->byteCount());
    return push(std::move(chunk));
  } catch (const std::bad_alloc&) {
    // An exception would unwind through libpulse's C frames and abort the process; losing
    // one fragment of audio is the lesser harm, and the capture goes on.
    const std::uint32_t frameBytes = description.mBytesPerFrame * std::max<std::uint32_t>(description.planeCount(), 1);
    std::unique_ptr<PcmSampleBuffer> freed;
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunk != nullptr) freed = keepSpare(std::move(chunk));
    droppedFrames_ += frameBytes > 0 ? static_cast<std::int64_t>(bytes / frameBytes) : 0;
    return false;
  }
}

void ChunkBacklog::drainNotScheduled() {
  std::lock_guard<std::mutex> lock(mutex_);
  drainScheduled_ = false;
}

ChunkBacklog::Chunk ChunkBacklog::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty()) {
    drainScheduled_ = false;
    return Chunk(nullptr, Recycle{this});
  }
  std::unique_ptr<PcmSampleBuffer> oldest = waiting_.pop_front();
  waitingFrames_ -= oldest->numSamples();
  return Chunk(oldest.release(), Recycle{this});
}

void ChunkBacklog::Recycle::operator()(PcmSampleBuffer* buffer) const noexcept {
  std::unique_ptr<PcmSampleBuffer> owned(buffer);
  std::unique_ptr<PcmSampleBuffer> freed;  // outside the lock
  std::lock_guard<std::mutex> lock(owner->mutex_);
  freed = owner->keepSpare(std::move(owned));
}

std::unique_ptr<PcmSampleBuffer> ChunkBacklog::keepSpare(std::unique_ptr<PcmSampleBuffer> buffer) noexcept {
  if (spares_.size() >= kSpares) return buffer;
  spares_.push_back(std::move(buffer));  // within the reserved room: cannot throw
  return nullptr;
}

std::unique_ptr<PcmSampleBuffer> ChunkBacklog::takeSpare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.empty()) return nullptr;
  std::unique_ptr<PcmSampleBuffer> spare = std::move(spares_.back());
  spares_.pop_back();
  return spare;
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
