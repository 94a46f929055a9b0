#include "platform/pulse/lost_span_meter.h"

#include <algorithm>
#include <cmath>

namespace pulse {

void LostSpanMeter::restart(std::optional<Time> startedAt) {
  frames_ = 0;
  lastArrival_.reset();
  startedAt_ = startedAt;
  sliceCount_ = 0;
  before_.reset();
  settlingLeast_.reset();
}

LostSpanMeter::Verdict LostSpanMeter::chunk(Time now, std::size_t frames) {
  frames_ += frames;
  const auto delivered = std::chrono::duration_cast<Time>(std::chrono::duration<double>(static_cast<double>(frames_) / rateHz_));
  const Time offset = now - delivered;
  Verdict verdict;
  std::size_t fill = 0;
  if (startedAt_) {
    // The first chunk's audio began `offset` after the start, give or take its own delay.
    const Time late = offset - *startedAt_;
    startedAt_.reset();
    if (late > kLateStart) fill = framesOf(late);
    verdict.decided = true;
  } else if (lastArrival_ && now - *lastArrival_ > kGapThreshold) {
    if (!before_) {
      before_ = baseline(*lastArrival_);
      framesSinceEvent_ = 0;
    }
    // Another pause while settling: settle afresh from here.
    settlingSince_ = now;
    settlingLeast_.reset();
  }
  if (before_) {
    settlingLeast_ = settlingLeast_ ? std::min(*settlingLeast_, offset) : offset;
    framesSinceEvent_ += frames;
    if (now - settlingSince_ >= settle_) {
      const Time lost = *settlingLeast_ - *before_;
      if (lost > kLeastLoss) fill = framesOf(lost);
      before_.reset();
      settlingLeast_.reset();
      verdict.decided = true;
    } else {
      verdict.hold = true;
    }
  }
  lastArrival_ = now;
  // The silence is part of the stream's timeline from here on: its offset is what it was.
  frames_ += fill;
  remember(now, fill == 0 ? offset : now - std::chrono::duration_cast<Time>(std::chrono::duration<double>(
                                                 static_cast<double>(frames_) / rateHz_)));
  verdict.fillFrames = fill;
  return verdict;
}

LostSpanMeter::Loss LostSpanMeter::decideNow() {
  Loss loss;
  if (!before_ || !settlingLeast_) return loss;
  const Time lost = *settlingLeast_ - *before_;
  if (lost > kLeastLoss) loss.lostFrames = framesOf(lost);
  loss.framesSince = static_cast<std::size_t>(framesSinceEvent_);
  before_.reset();
  settlingLeast_.reset();
  // The silence is part of the stream's timeline from here on, as after a decided chunk.
  frames_ += loss.lostFrames;
  return loss;
}

void LostSpanMeter::remember(Time now, Time offset) {
  if (sliceCount_ > 0 && now - slices_[sliceCount_ - 1].start < kSlice) {
    Slice& last = slices_[sliceCount_ - 1];
    last.least = std::min(last.least, offset);
    return;
  }
  if (sliceCount_ == kSlices) {
    std::move(slices_.begin() + 1, slices_.end(), slices_.begin());
    --sliceCount_;
  }
  slices_[sliceCount_++] = Slice{now, offset};
}

std::optional<LostSpanMeter::Time> LostSpanMeter::baseline(Time upTo) const {
  std::optional<Time> least;
  for (std::size_t i = 0; i < sliceCount_; ++i) {
    const Slice& slice = slices_[i];
    if (slice.start + kSlice < upTo - kBaseline) continue;
    least = least ? std::min(*least, slice.least) : slice.least;
  }
  return least;
}

std::size_t LostSpanMeter::framesOf(Time span) const {
  return static_cast<std::size_t>(std::llround(std::chrono::duration<double>(span).count() * rateHz_));
}

}  // namespace pulse
