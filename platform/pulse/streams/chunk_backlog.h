// Audio that waits for the capture queue, bounded: when the program falls behind (its
// stdout reader stalls), the oldest audio is dropped first, so memory stays flat and the
// newest audio flows as soon as the reader resumes. What was dropped comes out as silence
// of its length, at its place, ahead of what waits: the host times the transcript by
// counting samples, so a stall must not shorten the timeline. The silence is kept as a
// count, whatever the stall's length, and goes out as fast as the reader takes it.
//
// Thread-safe: the sound-server thread pushes, the capture queue pops; one small lock,
// held only to move pointers, never while audio is converted or written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/ring_queue.h"
#include "platform/sample_buffer.h"
#include "platform/stream_description.h"

namespace pulse {

class ChunkBacklog {
  struct Recycle;

 public:
  // A waiting buffer, handed to the capture queue. Released, it goes back to its backlog to
  // carry a later chunk: after the first few, chunks cost no trip to the heap.
  using Chunk = std::unique_ptr<PcmSampleBuffer, Recycle>;

  explicit ChunkBacklog(std::int64_t capacityFrames);
  ~ChunkBacklog();

  // Sound-server thread. Adds `buffer`, then drops the oldest buffers while more than the
  // capacity waits (the newest one always stays). True when no drain is scheduled yet: the
  // caller must then schedule one, which pops until pop() comes back empty.
  bool push(std::unique_ptr<PcmSampleBuffer> buffer);
  // Sound-server thread, inside a libpulse callback, where nothing may throw: copies
  // `bytes` of whole frames laid out as `description` says into a buffer of its own and
  // pushes it, as push() does. A chunk that cannot be stored (memory ran out) is dropped
  // and counted, and false comes back.
  // `beforePush`, when set, may change the copy in place first (the other sinks are mixed
  // into it); it must not throw.
  using InPlaceChange = std::function<void(std::byte* bytes, std::size_t count)>;
  // `captureTime`, when known, is when the chunk's first frame was captured (since the
  // monotonic clock's epoch); the buffer carries it to the sample clock.
  bool pushCopy(const StreamDescription& description, const void* data, std::size_t bytes,
                const InPlaceChange& beforePush = {},
                std::optional<MonotonicClock::duration> captureTime = std::nullopt) noexcept;
  // Sound-server thread: the drain that a push asked for could not be scheduled (memory
  // ran out), so the next push asks again instead of waiting for a drain that never runs.
  void drainNotScheduled();
  // Capture queue. The silence owed for dropped audio first, in pieces no longer than a
  // dropped buffer, then the oldest waiting buffer; null when none is left, which also ends
  // the current drain (the next push asks for a new one).
  // Every chunk popped must be released before the backlog is destroyed.
  Chunk pop();

  // Any thread.
  std::int64_t waitingFrames() const;
  std::int64_t droppedFrames() const;  // dropped for room, or because they could not be stored
  std::int64_t owedSilenceFrames() const;  // dropped for room, not yet replaced by silence

 private:
  struct Recycle {
    ChunkBacklog* owner = nullptr;
    void operator()(PcmSampleBuffer* buffer) const noexcept;
  };
  // A released or dropped buffer: kept for reuse while few are spare, freed otherwise.
  // Called with mutex_ held; returns what the caller frees after unlocking.
  std::unique_ptr<PcmSampleBuffer> keepSpare(std::unique_ptr<PcmSampleBuffer> buffer) noexcept;
  // A spare buffer, or null when none is left.
  std::unique_ptr<PcmSampleBuffer> takeSpare();
  // Called with mutex_ held: remembers how silence is laid out, the first time audio goes.
  void oweSilenceFor(const PcmSampleBuffer& dropped) noexcept;
  // Called with mutex_ held: the next piece of owed silence, or null when none is owed or
  // no buffer could be had for it.
  std::unique_ptr<PcmSampleBuffer> nextSilence() noexcept;

  // Enough for the chunk being handled, the one arriving meanwhile and a little jitter.
  static constexpr std::size_t kSpares = 4;

  const std::int64_t capacityFrames_;
  mutable std::mutex mutex_;
  RingQueue<std::unique_ptr<PcmSampleBuffer>> waiting_;     // guarded by mutex_
  std::vector<std::unique_ptr<PcmSampleBuffer>> spares_;    // guarded by mutex_; never past kSpares
  std::int64_t waitingFrames_ = 0;                           // guarded by mutex_
  std::int64_t droppedFrames_ = 0;                           // guarded by mutex_
  std::int64_t owedSilenceFrames_ = 0;                       // guarded by mutex_
  std::optional<StreamDescription> silenceLayout_;            // guarded by mutex_; a dropped buffer's
  std::vector<std::byte> silence_;                            // guarded by mutex_; one dropped buffer of zeros
  bool drainScheduled_ = false;                              // guarded by mutex_
};

}  // namespace pulse
