// Lengths of audio as times of the steady clock, for the units that date the pacer's audio
// (lost_span_meter.h, pacer_dating.h, pacer_holdback.h). No libpulse; any thread.
#pragma once

#include <chrono>

namespace pulse {

// `frames` (fractional or negative as well) at `rateHz`, as a span of the steady clock.
inline std::chrono::steady_clock::duration durationOfFrames(double frames, double rateHz) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(frames / rateHz));
}

}  // namespace pulse
