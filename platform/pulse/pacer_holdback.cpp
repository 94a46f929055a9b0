#include "platform/pulse/pacer_holdback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace pulse {

std::unique_ptr<PacerHoldback> PacerHoldback::make(std::uint32_t channels, double rateHz) noexcept {
  // The negated test also refuses a rate that is not a number.
  if (channels == 0 || !(rateHz > 0.0) || rateHz > 1e6) return nullptr;
  try {
    const auto frames = static_cast<std::size_t>(std::ceil(kCapacitySeconds * rateHz));
    std::vector<float> store(frames * channels);
    return std::unique_ptr<PacerHoldback>(new PacerHoldback(channels, rateHz, std::move(store)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

PacerHoldback::PacerHoldback(std::uint32_t channels, double rateHz, std::vector<float> store)
    : channels_(channels),
      rateHz_(rateHz),
      maxHold_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMaxHoldSeconds))),
      store_(std::move(store)),
      capacityFrames_(store_.size() / channels) {}

void PacerHoldback::hold(const float* frames, std::size_t frameCount, CaptureTime captureTime,
                         Clock::time_point now, const Release& release) noexcept {
  while (frameCount > 0) {
    // Room first: the oldest go on when the ring, or its list of arrivals, is full.
    if (arrivalCount_ == kMaxArrivals) {
      handOn(arrivals_[firstArrival_].frames, release);
      continue;
    }
    if (heldFrames_ == capacityFrames_) {
      handOn(std::min(frameCount, arrivals_[firstArrival_].frames), release);
      continue;
    }
    const std::size_t end = (firstFrame_ + heldFrames_) % capacityFrames_;
    const std::size_t piece = std::min({frameCount, capacityFrames_ - heldFrames_, capacityFrames_ - end});
    std::memcpy(store_.data() + end * channels_, frames, piece * channels_ * sizeof(float));
    heldFrames_ += piece;
    arrivals_[(firstArrival_ + arrivalCount_) % kMaxArrivals] = Arrival{piece, now, captureTime};
    ++arrivalCount_;
    frames += piece * channels_;
    frameCount -= piece;
    if (captureTime) *captureTime += durationOfFrames(static_cast<double>(piece), rateHz_);
  }
}

std::size_t PacerHoldback::overdueFrames(Clock::time_point now) const {
  std::size_t overdue = 0;
  for (std::size_t i = 0; i < arrivalCount_; ++i) {
    const Arrival& arrival = arrivals_[(firstArrival_ + i) % kMaxArrivals];
    // Arrivals lie in time order, so the first one still young enough ends the count.
    if (now - arrival.at < maxHold_) break;
    overdue += arrival.frames;
  }
  return overdue;
}

void PacerHoldback::release(std::size_t coveredFrames, Clock::time_point now, const Release& out) noexcept {
  // The larger count, not the sum, as both start at the oldest frame: 960 covered and 1440 overdue
  // hand on 1440.
  handOn(std::min(heldFrames_, std::max(coveredFrames, overdueFrames(now))), out);
}

void PacerHoldback::releaseAll(const Release& out) noexcept { handOn(heldFrames_, out); }

void PacerHoldback::handOn(std::size_t frameCount, const Release& out) {
  while (frameCount > 0) {
    // Up to the ring's end, and one arrival at a time, so that each arrival's age stays its own.
    Arrival& arrival = arrivals_[firstArrival_];
    const std::size_t piece = std::min({frameCount, capacityFrames_ - firstFrame_, arrival.frames});
    float* const frames = store_.data() + firstFrame_ * channels_;
    const CaptureTime captureTime = arrival.captureTime;
    // Counted out before they go, so that `out` sees what is still held behind them.
    firstFrame_ = (firstFrame_ + piece) % capacityFrames_;
    heldFrames_ -= piece;
    frameCount -= piece;
    arrival.frames -= piece;
    if (arrival.captureTime) *arrival.captureTime += durationOfFrames(static_cast<double>(piece), rateHz_);
    if (arrival.frames == 0) {
      firstArrival_ = (firstArrival_ + 1) % kMaxArrivals;
      --arrivalCount_;
    }
    out(frames, piece, captureTime);
  }
}

}  // namespace pulse
