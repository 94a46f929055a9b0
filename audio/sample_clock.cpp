#include "audio/sample_clock.h"

#include <algorithm>
#include <cmath>

namespace {

double secondsBetween(SampleClock::Time from, SampleClock::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

SampleClock::Placement SampleClock::place(Time origin, Time now, std::optional<Time> captureTime,
                                          std::uint32_t frames, double rateHz) {
  Placement placement;
  // Only a rate a device can have places audio by time: at others the frame arithmetic
  // would leave any range a count can hold.
  const bool placeableRate = rateHz >= kLowestPlaceableRateHz && rateHz <= kHighestPlaceableRateHz;
  const Time captured = captureTime.value_or(now);
  const auto latestAhead = std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(kLatestAheadSeconds));
  const auto earliestBefore =
      std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(kEarliestBeforeOriginSeconds));
  const bool tooEarly = captured < origin - earliestBefore;
  if (captureTime && placeableRate && !placedTimed_ && tooEarly) timesOnAnotherClock_ = true;
  const bool plausible = captured <= now + latestAhead && !tooEarly && !timesOnAnotherClock_;
  const bool timed = captureTime.has_value() && plausible && placeableRate;
  const double outputPerFrame = kOutputRateHz / rateHz;
  if (timed) {
    const double belongs = secondsBetween(origin, captured) * kOutputRateHz;
    const double error = belongs - end_;
    const double event = kEventSeconds * kOutputRateHz;
    // Step 1 for the first timed buffer (exact), step 2 after it.
    const double threshold = placedTimed_ ? event : 0.0;
    // Whole output samples of silence or cut: the audio after them keeps its phase
    // against the output samples, as if the span had been there.
    if (error > threshold) {
      placement.silenceFrames = static_cast<std::uint64_t>(std::llround(std::round(error) / outputPerFrame));
      end_ += static_cast<double>(placement.silenceFrames) * outputPerFrame;
      meanError_ = 0.0;
      steeringOn_ = false;
      steering_ = 0;
    } else if (error < -threshold) {
      const double cut = std::round(std::round(-error) / outputPerFrame);
      placement.framesToCut = static_cast<std::uint32_t>(std::min(cut, static_cast<double>(frames)));
      meanError_ = 0.0;
      steeringOn_ = false;
      steering_ = 0;
    } else if (placedTimed_) {
      steer(error, static_cast<double>(frames) * outputPerFrame);
    }
    placedTimed_ = true;
  }
  if (std::isfinite(outputPerFrame) && outputPerFrame > 0.0) {
    end_ += static_cast<double>(frames - placement.framesToCut) * outputPerFrame;
  }
  return placement;
}

// Step 3: the mean is an exponential average whose weight per buffer is the buffer's
// length, so it spans about kDriftMeanSeconds whatever the buffers' size.
void SampleClock::steer(double errorSamples, double bufferSamples) {
  const double weight = std::min(1.0, bufferSamples / (kDriftMeanSeconds * kOutputRateHz));
  meanError_ += weight * (errorSamples - meanError_);
  const double start = kDriftStartSeconds * kOutputRateHz;
  const double stop = kDriftStopSeconds * kOutputRateHz;
  if (std::abs(meanError_) > start) steeringOn_ = true;
  if (std::abs(meanError_) < stop) steeringOn_ = false;
  steering_ = 0;
  if (!steeringOn_) {
    slipsOwed_ = 0.0;
    return;
  }
  // Slips at the rate that takes the mean error out over kSteerSeconds: one sample every
  // kSteerSeconds * 16000 / |error| output samples.
  slipsOwed_ += bufferSamples * std::abs(meanError_) / (kSteerSeconds * kOutputRateHz);
  if (slipsOwed_ >= 1.0) steering_ = meanError_ > 0 ? 1 : -1;
}

// Step 4: a repeated sample puts every later one a sample later, so the error measured so
// far shrinks by it too; that keeps the mean from lagging behind what was already done.
void SampleClock::slipped(int samples) {
  end_ += samples;
  meanError_ -= samples;
  slipsOwed_ = std::max(0.0, slipsOwed_ - 1.0);
  steering_ = 0;
  if (std::abs(meanError_) < kDriftStopSeconds * kOutputRateHz) steeringOn_ = false;
}
