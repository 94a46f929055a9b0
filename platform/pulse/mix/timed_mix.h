// Every recorded sink's audio on one timeline: each stream's chunks are dated from its own
// arrivals, read back by those dates and summed; the output advances with the monotonic
// clock, not with any one device's chunks.
//
// The rule: output frame p is the sound every stream captured at start + p / rate, plus one
// constant delay, the same for every stream and every device (each stream's delivery delay
// is taken out by its dates, below). A change of the default device, a plug, a suspend or a
// freeze changes which streams exist or when they deliver, never where audio lands.
//
// Dates. A stream's dates come from its own LostSpanMeter (lost_span_meter.h): arrival less
// the audio delivered so far is constant while nothing is lost, so the least of it dates
// every chunk, a pause in the arrivals is settled before the audio after it is dated (the
// server lost audio there, or only held it up), and the dates follow a device that runs
// fast or slow at most kMostDatingRise/Fall. Each chunk leaves a mark (its first frame, its
// date); between marks the dates run at the nominal rate, and a read goes on across a mark
// that moves them by less than a millisecond (a device's drift: a frame or so a chunk),
// stopping only at one that moves them further (a fill, new dates).
//
// Reading. Each stream keeps a read position in its own frames and reads through a linear
// interpolator whose step is steered towards the position its dates give for the output's
// time once it stands more than kSteerFree from it: inaudibly (within kMostSteer of 1), and
// per stream, so one device's drift or a stream's new dates move nothing else. A position
// more than kJump off its dates (a fill the meter decided, a stream's dates moved at once,
// its first audio) is taken at once: that stream's audio is cut or has silence put in, the
// others are untouched.
//
// A new stream (or one dated afresh) is not read for its first 340 ms, while its dates come
// down to its least offset (LostSpanMeter::kYoung): read meanwhile, its first seconds would
// be cut or bent in pitch as they moved. If it is the one heard for its device, the output
// waits for it, short of where its first frame may yet be dated; one that another stream
// of its device still covers holds nothing up. Where a stream has nothing dated, it adds nothing: silence.
//
// One device on two streams (the default's new stream and the stream that recorded that
// sink beside it until now) is heard once: the older stream is read for as long as it has
// audio, then the newer one from the output's time on, by its own dates.
//
// How far the output goes. Up to where every awaited stream has dated audio, and audio for
// its read (which may stand a frame or two ahead of its dates): a stream that delivers is
// awaited until it misses kWaitForOne of the other streams' activity (a device idling, a
// stream that failed); a suspended, ended or not yet delivering stream is not awaited, nor
// one whose device was suspended or resumed since its last chunk, until its next. With
// none awaited, silence trails the clock by kQuietHeldBack: a device that comes back
// delivers audio from a little before its first chunk. While no stream delivers at
// all (the server frozen), the output waits up to kWaitForAll for the awaited ones, counting
// only time this thread ran: after our own pause the backlog that waits in the sockets
// must be read before the output moves on, or it would be cut.
//
// A stream that comes back after it stopped being awaited starts its dates afresh from its
// own arrivals: its pause was its device idling, not a loss to settle.
//
// Frames are interleaved float32 at the nominal rate, `channels` per frame; the server
// converts every device to that. No libpulse here. Sound-server thread only (the tests: any
// one thread). addStream() allocates the stream's store (pages are touched only as far as
// its fill reaches); chunk() and pull() allocate nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/pulse/mix/lost_span_meter.h"

namespace pulse {

class TimedMix {
 public:
  using Time = MonotonicClock::duration;  // since the monotonic clock's epoch

  // A stream that delivers no more for this long, while another one does, is no longer
  // waited for: five 20 ms fragments, beyond any delivery's jitter (PipeWire's 21.3 ms
  // cycles beat against the fragment by up to a cycle).
  static constexpr Time kWaitForOne = std::chrono::milliseconds(100);
  // While no stream delivers at all, the output waits this long for them: a frozen server
  // that kept what its devices played hands it over as a backlog when it resumes (PulseAudio
  // does, for seconds), and a stall settles for LostSpanMeter::kSettle after that. Waiting
  // costs nothing the host could have had (there is no audio meanwhile either way), and a
  // server that stays quiet longer is the watchdog's: 2 s, then 5 s for an answer.
  static constexpr Time kWaitForAll = std::chrono::milliseconds(5000);
  // With no stream awaited, silence goes out up to this long ago.
  static constexpr Time kQuietHeldBack = std::chrono::milliseconds(100);
  // A stream read further than this from its dates is put there at once.
  static constexpr Time kJump = std::chrono::milliseconds(20);
  // The interpolator's step stays within this of 1: 0.5 % (8.6 cents), above the dates' own
  // most rate of change (LostSpanMeter: 0.3 %, the one budget for how fast a stream's place
  // may move) and a poor crystal's 0.1 %.
  static constexpr double kMostSteer = 0.005;
  static_assert(kMostSteer > LostSpanMeter::kMostDatingFall && kMostSteer > LostSpanMeter::kMostDatingRise,
                "the read must be able to follow its dates as fast as they may move");
  // A stream read within this of its dates is read frame for frame, unsteered: a date
  // that moves by a fraction of a millisecond (the least offset of PipeWire's beating
  // cycles) would otherwise bend the pitch of whatever plays.
  static constexpr Time kSteerFree = std::chrono::microseconds(500);
  // Beyond it, the excess e (seconds) steers by e / kSteerTime: a device 1000 ppm off its
  // dates is read 1.5 ms from them, at its own pitch, and a date that moved by a tenth of a
  // millisecond bends no tone by more than 100 ppm (0.1 dB of a sine fitted over 0.5 s).
  static constexpr double kSteerTime = 1.0;
  // Audio one stream may hold ahead of the read: the backlog of kWaitForAll, and what waits
  // while it settles. Beyond it the oldest audio goes, counted. Its pages are touched only
  // as far as the fill reaches.
  static constexpr double kStoreSeconds = 6.0;
  // A pull that comes this long after the one before found this thread held up (stopped,
  // or starved of CPU): its span counts for no more than this towards kWaitForAll, or
  // towards a stream's kWaitForOne.
  static constexpr Time kLatePull = std::chrono::milliseconds(60);
  // The output goes out in blocks of at most this; at a pull, less than kLeastBlock waits
  // for the next pull unless it is the timer's (`flush`).
  static constexpr Time kMostBlock = std::chrono::milliseconds(100);
  static constexpr Time kLeastBlock = std::chrono::milliseconds(15);

  TimedMix(double rateHz, std::size_t channels);
  ~TimedMix();
  TimedMix(const TimedMix&) = delete;
  TimedMix& operator=(const TimedMix&) = delete;

  // The output's time zero (CAPTURING): frame 0 is the sound at `now`. Audio dated before
  // it is not heard. Once, before the first pull().
  void start(Time now);

  // A stream that records `sink` joins; `stream` is the caller's number for it, unique for
  // the whole run. Allocates its store (std::bad_alloc when there is no memory).
  void addStream(std::uint64_t stream, std::string_view sink);
  // No more chunks come from it; what it holds is still heard, then it is forgotten.
  void endStream(std::uint64_t stream);
  // Its device is suspended (or running again): while suspended, and after it until its next
  // chunk, it is not waited for.
  void setSuspended(std::uint64_t stream, bool suspended);
  // `count` frames from `stream`, arrived at `arrival`; copied. Unknown streams are ignored.
  void chunk(std::uint64_t stream, Time arrival, const float* frames, std::size_t count);

  // Every block the output has ready: frames, valid during the call, and the time of the
  // first one's sound (start + its index / rate, exactly).
  using Emit = std::function<void(const float* frames, std::size_t count, Time captureTime)>;
  // Mixes up to where the output may go now (above) and hands it on in blocks. `flush`: a
  // pull of the timer's, which hands on even less than kLeastBlock.
  void pull(Time now, bool flush, const Emit& emit);

  // When the output will move on with no further chunk (for the caller's timer): none while
  // it waits on streams that deliver.
  std::optional<Time> nextPullDue(Time now) const;

  // For the tests and the benchmarks.
  std::uint64_t framesOut() const { return framesOut_; }
  std::uint64_t framesDropped() const { return framesDropped_; }  // beyond a stream's store
  std::size_t streamCount() const { return streams_.size(); }

 private:
  struct Stream;
  struct Mark {
    std::uint64_t frame = 0;  // in the stream's own frames
    Time date{};               // when that frame was captured (plus the constant delay)
  };

  Stream* find(std::uint64_t stream);  // null when unknown
  void observe(Time now, bool arrival);
  bool awaited(const Stream& stream) const;
  std::optional<Time> coveredEnd(const Stream& stream) const;
  // The date `mark`'s run gives `frame` (before or after the mark), at the nominal rate.
  Time carried(const Mark& mark, std::uint64_t frame) const;
  Time outputTime(std::uint64_t frame) const;
  std::uint64_t reachableFrame(Time now) const;
  void mixBlock(std::uint64_t first, std::size_t count);
  void mixStream(Stream& stream, std::uint64_t first, std::size_t count, float* out);
  bool isVoice(const Stream& stream, Time at) const;
  void forgetFinished();

  const double rateHz_;
  const std::size_t channels_;
  std::optional<Time> start_;
  std::uint64_t framesOut_ = 0;  // output frames handed on
  std::uint64_t framesDropped_ = 0;
  std::vector<std::unique_ptr<Stream>> streams_;  // in the order they joined
  std::unique_ptr<float[]> block_;                 // one output block, made once
  std::size_t blockFrames_ = 0;
  // Time that counts: it runs while this thread runs and some stream delivered within
  // kQuietGrace; a stream's kWaitForOne is measured on it.
  Time active_{};
  std::optional<Time> lastObserved_;
  std::optional<Time> lastAnyArrival_;
  // How long the output has waited with no stream delivering, counting only time this thread
  // ran: at kWaitForAll it moves on without them.
  Time waitedForAll_{};
};

}  // namespace pulse
