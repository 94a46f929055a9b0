#include "platform/pulse/pacer_dating.h"

#include <algorithm>

namespace pulse {

std::optional<PacerDating::Time> PacerDating::dateBlock(std::optional<Time> ownDate, std::size_t frames) {
  const Time length = durationOfFrames(static_cast<double>(frames), rateHz_);
  std::optional<Time> date;
  if (ownDate) {
    date = *ownDate + shift_;
    // Let go of the shift as the audio goes on, towards none, never past it.
    const auto release = std::chrono::duration_cast<Time>(length * kShiftRelease);
    shift_ = shift_ > Time::zero() ? std::max(Time::zero(), shift_ - release) : std::min(Time::zero(), shift_ + release);
  }
  const std::optional<Time> start = date ? date : next_;
  if (start) next_ = *start + length;
  return date;
}

void PacerDating::continueFrom(Time ownDate) {
  if (!next_) return;
  shift_ = std::clamp(*next_ - ownDate, -kMostShift, kMostShift);
}

}  // namespace pulse
