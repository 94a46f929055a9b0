// Finds audio that the sound server lost, from when one record stream's chunks arrive.
//
// A stalled server (a frozen PipeWire core, or its pulse server held up) throws away part
// of what its devices played meanwhile; the stream then resumes with nothing to mark the
// hole, and every later sample would be early by the lost span. Audio that was only held
// up (our own thread paused, a burst after a stall) must not count: it arrives late but
// whole.
//
// Each chunk's arrival time, less the audio the stream has delivered so far, is the
// stream's offset: constant while nothing is lost, apart from the delivery's own jitter
// (never early, sometimes late) and the device clock's slow drift. So the least offset over
// a short while is the stream's true one. The meter keeps that least offset over the last
// kBaseline; a pause in arrivals longer than kGapThreshold is an event, after which the
// least offset over kSettle of arrivals is compared with the one before: what it grew by
// is the span lost. Meanwhile the stream's audio is held, and the fill goes out before it.
// On a steady stream a chunk far later than its jitter allows is an event too (a step in
// the floor with no pause: kSteadyJitter). Nothing else is compared, so a device running
// fast or slow never gets a fill (the host's clock follows the device's).
//
// A start is an event too: the first chunk's offset against the moment the capture
// started (CAPTURING). A PulseAudio null sink loaded without norewinds=1 delivers its
// first audio about 2 s late, from where it then is: those 2 s were never captured.
//
// The same offset dates the audio for the mix by time (timed_mix.h): a chunk's first
// frame was captured at the stream's offset plus the audio delivered before it (give or
// take the delivery's constant delay). A new stream starts from its first chunk's offset;
// from then on the dating offset follows the least one over the last kBaseline, so it keeps
// to the monotonic clock however fast or slow the device runs, but moves by at most
// kMostDatingRise or kMostDatingFall per second of audio delivered: a loaded machine that
// delivers everything late for a while, a backlog, or a first chunk that came late must move
// the dates slowly, so that the mix steers its read of the stream rather than cutting or
// filling. It falls faster than it rises, since arrivals are never early: a lower offset is
// nearer the truth; and a least offset far below it (kDatingJump) is taken at once, since
// no jitter makes an arrival that early. A fill decided at an
// event moves the stream's timeline with it, so the dating stays continuous across it.
//
// No libpulse; the mix drives one per stream on the sound-server thread. Allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/monotonic_clock.h"
#include "platform/pulse/mix/frame_time.h"

namespace pulse {

class LostSpanMeter {
 public:
  using Time = MonotonicClock::duration;

  // A pause longer than this in the arrivals may hide a loss: three 20 ms fragments, so
  // that one late wake-up of a loaded machine does not count, and any real stall does.
  static constexpr Time kGapThreshold = std::chrono::milliseconds(60);
  // The least offset over this long before an event is the stream's offset then.
  static constexpr Time kBaseline = std::chrono::milliseconds(500);
  // After an event the backlog arrives at once and the next chunks come in real time;
  // the least offset over this long from the first chunk after it is the new one. Ten
  // PipeWire's cycles (1024 frames, 21.3 ms) beat against the 20 ms fragment: the lag of
  // a chunk's arrival climbs by 64 frames a cycle and falls back every 15 cycles (320 ms),
  // so the least over less than that can be off by part of a cycle.
  static constexpr Time kSettle = std::chrono::milliseconds(340);
  // Less than this is the delivery's own jitter, not a loss.
  static constexpr Time kLeastLoss = std::chrono::milliseconds(15);
  // At a start, the first chunk normally arrives within a few fragments of it; only more
  // than this counts as audio the server never delivered.
  static constexpr Time kLateStart = std::chrono::milliseconds(100);
  // How fast the dating offset may move, in seconds per second of audio: beyond the
  // 1000 ppm a poor device's crystal can be off. This is the one budget for how fast a
  // stream's place may change: the mix's steered read follows it (TimedMix::kMostSteer is
  // held above it).
  static constexpr double kMostDatingRise = 0.0015;
  static constexpr double kMostDatingFall = 0.003;
  // The floor of the offsets can also step up with no pause in the arrivals: a device that
  // rendered ahead (a PulseAudio sink renders as far ahead as the lowest latency any of its
  // streams asks for) renders just in time once a low-latency stream joins it, and its
  // audio comes that much later from then on. On a steady stream, whose offsets spread by
  // no more than kSteadyJitter over the last kSlices (PulseAudio's), a chunk later than its
  // dates by more than kLeastLoss is held; if every arrival for kQuickSettle is as late,
  // the step is filled there, before the held audio, else the chunk goes on as dated. A
  // stream whose jitter could hide such a step (PipeWire's cycles beating against the
  // fragment spread it by a cycle; its floor moves by as much after a stall, with nothing
  // lost) is left to the slow budget.
  static constexpr Time kSteadyJitter = std::chrono::milliseconds(12);
  static constexpr Time kQuickSettle = std::chrono::milliseconds(50);
  // A new stream's dates go down to its least offset at once for this long after its first
  // chunk: PipeWire's cycles beat against the fragment with a 320 ms period, so by then the
  // least offset has shown itself.
  static constexpr Time kYoung = std::chrono::milliseconds(340);
  // A least offset this far below the dating offset moves it there at once. Less is left
  // to the slow fall: a new stream's first chunk can come a cycle late (PipeWire delivers
  // a waiting one at once), and cutting that much at the next chunk cut the start of a tone.
  static constexpr Time kDatingJump = std::chrono::milliseconds(100);

  explicit LostSpanMeter(double rateHz) : rateHz_(rateHz) {}

  // A new stream, or one whose gap was filled some other way: no comparison with anything
  // before. With `startedAt`, its first chunk is held to that moment instead.
  void restart(std::optional<Time> startedAt = std::nullopt);
  // What to do with a chunk. While an event settles, the stream's audio is held back, so
  // that a fill goes out at its place, before the audio that came after the gap.
  struct Verdict {
    bool hold = false;       // keep this chunk with those held since the gap
    bool decided = false;    // let what is held go now, after `fillFrames` of silence
    std::size_t fillFrames = 0;
    // When the first frame of what goes on with this verdict was captured, on the monotonic
    // clock plus the delivery's constant delay: this chunk's when it is delivered as it is,
    // the fill's (or else the first held chunk's) when the verdict decides; none while held.
    std::optional<Time> captureTime;
  };
  // Per chunk of `frames` arriving at `now`. `decided` comes with the chunk that ends an
  // event's settling, and with a start's first chunk; `fillFrames` is 0 nearly always.
  Verdict chunk(Time now, std::size_t frames);
  // True while a new stream's dates may still go down at once (kYoung after its first chunk).
  bool young() const { return youngUntil_ && lastArrival_ && *lastArrival_ < *youngUntil_; }

 private:
  // Least offsets per slice of arrival time, newest last; enough slices to span kBaseline.
  static constexpr Time kSlice = std::chrono::milliseconds(100);
  static constexpr std::size_t kSlices = 6;
  struct Slice {
    Time start{};
    Time least{};
    Time most{};
  };

  void remember(Time now, Time offset);
  std::optional<Time> baseline(Time now) const;
  void followOffset(Time now, std::size_t frames);
  // Settling from now on, against the offset `before`, what is held going on from `firstFrame`.
  void beginEvent(Time before, std::uint64_t firstFrame, Time now, bool quickStep);
  // True once the stream's jitter is known and small enough to tell a step from one late chunk.
  bool steady() const;
  std::size_t framesOf(Time span) const;

  const double rateHz_;
  std::uint64_t frames_ = 0;  // delivered since the restart
  std::optional<Time> lastArrival_;
  std::optional<Time> startedAt_;
  std::array<Slice, kSlices> slices_{};
  std::size_t sliceCount_ = 0;
  // Settling after an event: the offset before it, since when, and the least since.
  std::optional<Time> before_;
  Time settlingSince_{};
  std::optional<Time> settlingLeast_;
  // Where the event began in the stream's frames: the fill and the held audio go on from
  // there. Frame 0 at a start.
  std::uint64_t eventFirstFrame_ = 0;
  // The offset the stream's audio is dated by; none until the first chunk after a restart.
  std::optional<Time> datingOffset_;
  bool quickStep_ = false;  // the event settling is a late chunk, not a pause
  std::optional<Time> youngUntil_;  // until then the dates follow the least offset down freely
};

}  // namespace pulse
