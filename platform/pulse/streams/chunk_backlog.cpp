#include "platform/pulse/streams/chunk_backlog.h"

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
    oweSilenceFor(*waiting_.front());
    freed = keepSpare(waiting_.pop_front());
  }
  return !std::exchange(drainScheduled_, true);
}

bool ChunkBacklog::pushCopy(const StreamDescription& description, const void* data, std::size_t bytes,
                            const InPlaceChange& beforePush,
                            std::optional<MonotonicClock::duration> captureTime) noexcept {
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
    if (captureTime) chunk->setCaptureTime(MonotonicTime(*captureTime));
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
  if (std::unique_ptr<PcmSampleBuffer> silence = nextSilence()) return Chunk(silence.release(), Recycle{this});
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

void ChunkBacklog::oweSilenceFor(const PcmSampleBuffer& dropped) noexcept {
  owedSilenceFrames_ += dropped.numSamples();
  if (!silence_.empty() || dropped.byteCount() == 0) return;
  const std::optional<StreamDescription>& layout = dropped.formatDescription()->streamDescription();
  if (!layout) return;
  try {
    silence_.assign(dropped.byteCount(), std::byte{0});
    silenceLayout_ = *layout;
  } catch (const std::bad_alloc&) {
    // Tried again with the next buffer dropped; the count is kept meanwhile.
  }
}

std::unique_ptr<PcmSampleBuffer> ChunkBacklog::nextSilence() noexcept {
  if (owedSilenceFrames_ <= 0 || silence_.empty()) return nullptr;
  const std::size_t frameBytes = std::size_t{silenceLayout_->mBytesPerFrame} * std::max<std::uint32_t>(silenceLayout_->planeCount(), 1);
  if (frameBytes == 0) return nullptr;
  const std::int64_t pieceFrames = std::min<std::int64_t>(owedSilenceFrames_, static_cast<std::int64_t>(silence_.size() / frameBytes));
  std::unique_ptr<PcmSampleBuffer> piece;
  if (!spares_.empty()) {
    piece = std::move(spares_.back());
    spares_.pop_back();
  }
  try {
    const std::size_t bytes = static_cast<std::size_t>(pieceFrames) * frameBytes;
    if (piece == nullptr) {
      piece = std::make_unique<PcmSampleBuffer>(*silenceLayout_, std::vector<std::byte>(silence_.begin(), silence_.begin() + static_cast<std::ptrdiff_t>(bytes)));
    } else {
      piece->refill(*silenceLayout_, silence_.data(), bytes);
    }
  } catch (const std::bad_alloc&) {
    if (piece != nullptr) spares_.push_back(std::move(piece));  // back where it came from
    return nullptr;  // the audio waiting goes first; the silence is tried again next time
  }
  if (piece->numSamples() != pieceFrames) {
    spares_.push_back(std::move(piece));
    return nullptr;
  }
  owedSilenceFrames_ -= pieceFrames;
  return piece;
}

std::int64_t ChunkBacklog::owedSilenceFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owedSilenceFrames_;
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
