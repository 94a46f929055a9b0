// The capture times the pacer's audio goes on with, to the sample clock above the backend.
//
// Each stream dates its own chunks from when they arrive (lost_span_meter.h); that is the
// truth, and the sample clock places audio by it. One place departs from it: a hand-over
// (sink_mixer.h). The sink that becomes the pacer was mixed in until then a cushion behind
// the pacer (about 24 ms, plus the two streams' difference in delivery), and the hand-over
// keeps its audio continuous, so its first chunks stand that much later on the output than
// their own dates say. Placed by their dates, the sample clock would cut that span out of
// the sink's audio at every switch of the default (35-38 ms on PulseAudio). Instead the
// dates are shifted to follow what went before, and the shift is let go at kShiftRelease,
// which the sample clock follows by slipping single samples: the audio stays whole and
// the count comes back to the monotonic clock within seconds. A shift beyond kMostShift
// (switches in quick succession, each adding its cushion) is not kept: the sample clock
// cuts the rest at once.
//
// No libpulse. Sound-server thread only (the tests: any one thread). Allocates nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/monotonic_clock.h"
#include "platform/pulse/mix/frame_time.h"

namespace pulse {

class PacerDating {
 public:
  using Time = MonotonicClock::duration;  // since the monotonic clock's epoch

  // Seconds of shift let go per second of audio: with a device 1000 ppm off and a stream's
  // dates still settling (lost_span_meter.h), within what the sample clock slips.
  static constexpr double kShiftRelease = 0.002;
  static constexpr Time kMostShift = std::chrono::milliseconds(40);

  explicit PacerDating(double rateHz) : rateHz_(rateHz) {}

  // A block of `frames` goes on now, dated by its stream at `ownDate` (none: it follows the
  // block before). Returns the date it goes on with.
  std::optional<Time> dateBlock(std::optional<Time> ownDate, std::size_t frames);
  // A hand-over: the block about to go on, dated `ownDate` by its stream, continues the
  // audio before it. Its date, and those after it, are shifted to follow that audio.
  void continueFrom(Time ownDate);

  Time shift() const { return shift_; }

 private:
  const double rateHz_;
  std::optional<Time> next_;  // where the next block stands, by the dates gone out so far
  Time shift_{};
};

}  // namespace pulse
