// The sample clock: the one place that decides where audio goes on the output timeline.
//
// Rule: output sample n is the sound captured at origin + n / 16000 s, origin being the
// moment capture started (just before "CAPTURING"), plus the converter's constant delay;
// it holds from the first sample on, whatever the stream does and whenever.
//
// A buffer that says when its first frame was captured is placed by that time; one that
// cannot say, or whose time cannot be true (after the buffer is handled, or before the
// origin by more than a stream's start can explain), follows the previous audio directly.
// In order, for each buffer:
//   1. The first timed buffer is placed exactly: the span since the origin becomes silence,
//      or the frames captured before the origin are cut.
//   2. Later, audio more than kEventSeconds after the end of the timeline means nothing
//      covered that span (a stall, a device that went, a freeze): the span becomes silence,
//      once, before the buffer. Audio more than kEventSeconds before the end covers a span
//      already written: those frames are cut, so no span is written twice.
//   3. Anything smaller is the device's crystal drifting from the monotonic clock, plus
//      jitter in the times. Its mean (an average over about kDriftMeanSeconds of audio) is
//      steered back, one output sample repeated or dropped at a time, at most one per
//      buffer, from when the mean leaves kDriftStartSeconds until it is back inside
//      kDriftStopSeconds: a device on the system clock never leaves that band, so it gets
//      no correction at all, and jitter averages out in the mean. The backend's times must
//      be smooth to within a few milliseconds for that to hold. The slips come as often as
//      the mean error asks, taking it out over about kSteerSeconds: a few milliseconds off
//      change the pitch by a tenth of a percent at most, and a larger step goes faster.
//   4. Silence and slips move the end of the timeline as they are written, so the next
//      buffer is measured against what the host really got.
//
// Not thread-safe: the capture queue owns it. Times are the program's monotonic clock's
// (platform/monotonic_clock.h), passed in by the caller, never read inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/monotonic_clock.h"

class SampleClock {
 public:
  using Time = MonotonicTime;

  static constexpr double kOutputRateHz = 16000.0;
  // One 20 ms fragment: a larger step is an event, filled or cut at once.
  static constexpr double kEventSeconds = 0.020;
  // The drift band: steering starts beyond 6 ms of mean error and stops inside 2 ms. A
  // device's stream that changes delays it by a few milliseconds, which is no drift; a
  // device 1000 ppm off takes 6 s to leave the band, and is then held within it.
  static constexpr double kDriftStartSeconds = 0.006;
  static constexpr double kDriftStopSeconds = 0.002;
  static constexpr double kDriftMeanSeconds = 1.0;
  // Steering takes the mean error out over this long: at the band's edge that is 1.5 ms a
  // second, a pitch change of 0.15 %.
  static constexpr double kSteerSeconds = 4.0;
  // A time this far after the moment the buffer is handled can still stand: a backend may
  // date audio to follow what went before it (Linux, after a hand-over between devices)
  // rather than by its capture alone. Later than that it cannot be true.
  static constexpr double kLatestAheadSeconds = 0.100;
  // A time this far before the origin cannot be audio of this capture either: what a stream
  // hands over at its start was captured a few buffers before it (ScreenCaptureKit's queue
  // holds at most 8, the Linux backend's fragments are 20 ms). Earlier than that, the time
  // is on another clock than the origin's (one that counted a sleep the other did not),
  // and placing by it would cut everything for as long as the two clocks stand apart. When
  // the first time a backend gives is that early, none of its times is used for the rest
  // of the run: taken one by one, the later ones would turn plausible as the run went on,
  // and the audio followed until then would be cut against them.
  static constexpr double kEarliestBeforeOriginSeconds = 1.0;
  // Buffers at other rates are not placed by their times; they follow the audio before.
  static constexpr double kLowestPlaceableRateHz = 1000.0;
  static constexpr double kHighestPlaceableRateHz = 1000000.0;

  struct Placement {
    std::uint64_t silenceFrames = 0;  // input frames of silence to put before the buffer
    std::uint32_t framesToCut = 0;    // leading input frames already covered: drop them
  };

  // Where a buffer of `frames` frames at `rateHz`, first frame captured at `captureTime`
  // (none: not known), goes. `origin` is when capture started, `now` when the buffer is
  // handled: a capture time more than kLatestAheadSeconds after it, or more than
  // kEarliestBeforeOriginSeconds before the origin, cannot be true and counts as none, so a
  // backend's wrong time can never make the program write hours of silence, nor cut hours
  // of audio. The timeline end then stands after the buffer's kept frames.
  Placement place(Time origin, Time now, std::optional<Time> captureTime, std::uint32_t frames, double rateHz);

  // What to do to the output of the buffer just placed: +1 repeat one sample, -1 drop one,
  // 0 leave it. Call slipped() once it is done.
  int slipWanted() const { return steering_; }
  void slipped(int samples);

  // The end of the timeline: output samples since the origin that the audio handed on so
  // far reaches (the converter's constant delay aside).
  double timelineEnd() const { return end_; }

 private:
  void steer(double errorSamples, double bufferSamples);

  double end_ = 0.0;
  bool placedTimed_ = false;
  bool timesOnAnotherClock_ = false;  // the first time given was far before the origin
  double meanError_ = 0.0;  // output samples; where audio belongs less where the end stood
  bool steeringOn_ = false;  // between leaving the start band and coming back inside the stop band
  double slipsOwed_ = 0.0;   // slips the mean error has asked for since the last one
  int steering_ = 0;
};
