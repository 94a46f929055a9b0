#include "platform/pulse/mix/lost_span_meter.h"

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
  eventFirstFrame_ = 0;
  datingOffset_.reset();
  youngUntil_.reset();
  quickStep_ = false;
}

LostSpanMeter::Verdict LostSpanMeter::chunk(Time now, std::size_t frames) {
  const std::uint64_t firstFrame = frames_;
  frames_ += frames;
  const Time offset = now - durationOfFrames(static_cast<double>(frames_), rateHz_);
  Verdict verdict;
  std::size_t fill = 0;
  if (startedAt_) {
    // The first chunk's audio began `offset` after the start, give or take its own delay.
    const Time late = offset - *startedAt_;
    startedAt_.reset();
    if (late > kLateStart) fill = framesOf(late);
    verdict.decided = true;
  } else if (lastArrival_ && now - *lastArrival_ > kGapThreshold) {
    // A pause: settled from here against the offset before it (afresh, if one was settling).
    if (before_) {
      beginEvent(*before_, eventFirstFrame_, now, false);
    } else if (const std::optional<Time> least = baseline(*lastArrival_)) {
      beginEvent(*least, firstFrame, now, false);
    }
  } else if (!before_ && datingOffset_ && offset > *datingOffset_ + kLeastLoss && steady()) {
    // Later than a steady stream's jitter allows, with no pause: the device may have
    // stopped rendering ahead. Held until the next arrivals say whether it stays so.
    beginEvent(*datingOffset_, firstFrame, now, true);
  }
  if (before_) {
    settlingLeast_ = settlingLeast_ ? std::min(*settlingLeast_, offset) : offset;
    const bool backOnTime = quickStep_ && offset <= *before_ + kLeastLoss;
    if (backOnTime || now - settlingSince_ >= (quickStep_ ? kQuickSettle : kSettle)) {
      // Back on time: one late arrival (a wake-up, a fragment read in two), nothing moved;
      // otherwise what the least offset grew by since the event is the span lost.
      const Time lost = backOnTime ? Time::zero() : *settlingLeast_ - *before_;
      if (lost > kLeastLoss) fill = framesOf(lost);
      before_.reset();
      settlingLeast_.reset();
      quickStep_ = false;
      verdict.decided = true;
    } else {
      verdict.hold = true;
    }
  }
  lastArrival_ = now;
  // The silence is part of the stream's timeline from here on: its offset is what it was.
  frames_ += fill;
  remember(now, fill == 0 ? offset : now - durationOfFrames(static_cast<double>(frames_), rateHz_));
  followOffset(now, frames);
  verdict.fillFrames = fill;
  // What is held is dated when it goes on, all of it from where its event began.
  if (!verdict.hold) {
    const std::uint64_t datedFrom = verdict.decided ? eventFirstFrame_ : firstFrame;
    verdict.captureTime = *datingOffset_ + durationOfFrames(static_cast<double>(datedFrom), rateHz_);
  }
  return verdict;
}

void LostSpanMeter::followOffset(Time now, std::size_t frames) {
  const Time least = baseline(now).value_or(now - durationOfFrames(static_cast<double>(frames_), rateHz_));
  if (!datingOffset_) {
    datingOffset_ = least;
    youngUntil_ = now + kYoung;
    return;
  }
  // A new stream's first chunk came as late as its place in the server's cycle made it
  // (up to a PipeWire cycle, 21 ms; on PulseAudio a fragment in two pieces): until the
  // least offset has had a beat of arrivals to show itself, the dates go down to it at once.
  if (youngUntil_ && now < *youngUntil_ && !before_) {
    datingOffset_ = std::min(*datingOffset_, least);
    return;
  }
  // While an event settles nothing is dated, and what arrives (a backlog, all at once) says
  // nothing yet about the stream's offset: the decision does.
  if (before_) return;
  // By the audio, not the arrivals: after a pause, a backlog's late offsets must not move
  // the dates by the length of the pause.
  const Time audio = durationOfFrames(static_cast<double>(frames), rateHz_);
  const auto mostRise = std::chrono::duration_cast<Time>(audio * kMostDatingRise);
  const auto mostFall = std::chrono::duration_cast<Time>(audio * kMostDatingFall);
  // An arrival far earlier than its date allows proves the dates late by that much, since
  // no jitter makes audio arrive early (a fill that took more than the server lost): they
  // go to the truth at once, for the mix to cut what was written twice. Less comes from a
  // device rendering further ahead than before (a low-latency stream left it): its audio
  // is all there, so the dates fall at the budget rather than cut any of it.
  if (least < *datingOffset_ - kDatingJump) {
    datingOffset_ = least;
    return;
  }
  datingOffset_ = std::clamp(least, *datingOffset_ - mostFall, *datingOffset_ + mostRise);
}

void LostSpanMeter::beginEvent(Time before, std::uint64_t firstFrame, Time now, bool quickStep) {
  before_ = before;
  eventFirstFrame_ = firstFrame;
  settlingSince_ = now;
  settlingLeast_.reset();
  quickStep_ = quickStep;
}

bool LostSpanMeter::steady() const {
  if (!datingOffset_ || young() || sliceCount_ < kSlices) return false;
  // The spread of the offsets over the last kSlices: the delivery's own jitter.
  Time least = slices_[0].least;
  Time most = slices_[0].most;
  for (std::size_t i = 1; i < sliceCount_; ++i) {
    least = std::min(least, slices_[i].least);
    most = std::max(most, slices_[i].most);
  }
  return most - least <= kSteadyJitter;
}

void LostSpanMeter::remember(Time now, Time offset) {
  if (sliceCount_ > 0 && now - slices_[sliceCount_ - 1].start < kSlice) {
    Slice& last = slices_[sliceCount_ - 1];
    last.least = std::min(last.least, offset);
    last.most = std::max(last.most, offset);
    return;
  }
  if (sliceCount_ == kSlices) {
    std::move(slices_.begin() + 1, slices_.end(), slices_.begin());
    --sliceCount_;
  }
  slices_[sliceCount_++] = Slice{now, offset, offset};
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
