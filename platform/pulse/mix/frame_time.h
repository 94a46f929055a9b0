// Lengths of audio as times of the monotonic clock, for the units that date streams' audio
// (lost_span_meter.h, timed_mix.h). No libpulse; any thread.
#pragma once

#include <chrono>

#include "platform/monotonic_clock.h"

namespace pulse {

// `frames` (fractional or negative as well) at `rateHz`, as a span of the monotonic clock.
inline MonotonicClock::duration durationOfFrames(double frames, double rateHz) {
  return std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::duration<double>(frames / rateHz));
}

}  // namespace pulse
