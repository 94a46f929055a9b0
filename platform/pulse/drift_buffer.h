// One secondary source on its way into the pacer's chunks, with its clock drift taken out.
//
// The source's device runs on a clock of its own, a few hundred ppm off the pacer's, so its
// frames cannot be added one for one: its backlog would grow or starve. The buffer holds
// what the source delivered and reads it back through an interpolator whose step (the
// ratio: source frames per output frame) a slow controller nudges so the fill stays near
// kTargetFillSeconds. What it keeps true:
//   - priming: nothing is added until the source holds its target beyond the pacer chunk
//     being drawn; then it starts, at its first sound if it holds one (a woken device's
//     first sound is not cut), fading in only where it starts inside a sound;
//   - running dry (the device suspended or stopped, or the pacer's backlog arriving as one
//     big chunk): the last frames fade out and the buffer primes again, so a source that
//     comes back is heard again, from its first frame;
//   - a burst (a backlog after a stall): nothing is dropped. Beyond kCatchUpFillSeconds
//     (for kCatchUpPatienceSeconds) the excess is held, and taken out where the source is
//     silent, by skipping silence at the read position down to the target; the controller holds still meanwhile, because a
//     burst says nothing about the clock;
//   - the store never holds more than kStoreSeconds, enough for the backlog of a 3 s stall
//     and the pacer's audio held while the follower measures the gap (0.34 s):
//     only beyond it does the oldest audio go, counted in framesLost(). Its memory is taken
//     when the buffer is made, and pages are touched only as far as the fill ever reaches.
//
// Frames are interleaved float32, `channels` per frame, at the pacer's nominal rate. No
// libpulse here: the sink mixer drives it on the sound-server thread, the tests drive it
// with scripted clocks. Not thread-safe; nothing allocates or throws after make().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace pulse {

class DriftBuffer {
 public:
  // The fill the controller holds: audio left ahead of the read position once a pacer
  // chunk has been drawn, the cushion against the next chunk arriving late. On scripted
  // bursty clocks (10 ms chunks up to 3 ms late, one in ten held back and sent with the
  // next) the cushion swings up to 18 ms below its average: 24 ms never starves, and the
  // delay a source adds stays within 27-34 ms (up to 42 ms with 1024-frame quanta).
  static constexpr double kTargetFillSeconds = 0.024;
  // A primed source whose held audio is silence starts with at most this much above its
  // target (silence is all it lets go of).
  static constexpr double kPrimeOvershootSeconds = 0.003;
  // A cushion above this (a burst after a stall, a woken device's first delivery) is taken
  // back to the target in the source's next silence. Coarse chunks swing the cushion by a
  // whole chunk: with 1024-frame quanta it reached 50 ms.
  static constexpr double kCatchUpFillSeconds = 0.055;
  // ...once it has stood above that mark for this long of the pacer's audio. A burst stays
  // until a silence takes it out; one high look is a chunk's timing: the server sends a
  // fragment in two pieces where its ring wraps, and the first, drawn alone while the
  // source's next chunk is in already, leaves nearly the whole fill.
  static constexpr double kCatchUpPatienceSeconds = 0.04;
  // The store's size: the backlog of a 3 s stall, the 0.34 s the pacer is held after it
  // (lost_span_meter.h), and room for the cushion and a burst. 1.5 MB of float stereo at
  // 48 kHz per sink, touched only as far as the fill ever reaches.
  static constexpr double kStoreSeconds = 4.0;
  // A frame is silent when every sample's magnitude is at most this: below half a step of
  // the 16-bit output, so skipping it changes nothing anyone can hear.
  static constexpr float kSilentLevel = 1.0f / 65536;
  // Fades at start and at a dry-out.
  static constexpr double kFadeSeconds = 0.005;
  // The largest correction of the ratio, either way.
  static constexpr double kMaxCorrectionPpm = 1000.0;
  // More channels than this are not taken (the backend records stereo).
  static constexpr std::uint32_t kMaxChannels = 8;

  // Null when the store cannot be had (memory ran out), for 0 or more than kMaxChannels
  // channels, or for a rate that is not positive.
  static std::unique_ptr<DriftBuffer> make(std::uint32_t channels, double rateHz) noexcept;

  // Audio the source delivered (any count, 0 included). When it would overflow the store,
  // the oldest frames go first (counted in framesLost()).
  void push(const float* frames, std::size_t frameCount) noexcept;
  // Silence the source's server lost: `frameCount` zeros go in before the newest
  // `beforeNewest` frames held (the audio that came after the gap), or at the read position
  // if some of those were heard already. What does not fit the store is left out (counted
  // in framesLost()).
  void insertSilence(std::size_t frameCount, std::size_t beforeNewest) noexcept;
  // Adds the next `frameCount` output frames into `out`, read at the current ratio. Adds
  // nothing at all while priming, nor where the source's own sample is zero, so the
  // pacer's samples stay bit-exact wherever this source has nothing to say.
  //
  // `owedFrames`: pacer frames that arrived with these and follow them at once (the rest of
  // a chunk handed on in pieces). The cushion is what is left once those are drawn too: a
  // chunk's first few frames, drawn alone, would leave nearly the whole fill, which is no
  // burst, and taking it out of the next silence would shift this source against the
  // pacer by up to a chunk and more.
  void addInto(float* out, std::size_t frameCount, std::size_t owedFrames = 0) noexcept;

  // Output frames it can fill now without running dry; none while priming (nothing is
  // added then anyway, and a source that is not heard holds nothing up).
  std::size_t framesReady() const { return state_ == State::kPriming ? 0 : framesAvailable(); }

  // Whole frames held beyond the target fill: what can be drawn now without eating into
  // the cushion (0 while it holds less).
  std::size_t framesBeyondTarget() const;

  // The hand-over, when the pacer starts recording this source's own device: where the
  // pacer's first chunk `frames` lines up with what this buffer holds, as the offset of the
  // chunk's first frame from the next frame not yet heard (negative: that much of the chunk
  // was heard already through this buffer). Both streams record the same monitor and get
  // the same floats, so where they overlap (kMatchFrames frames at least, not all zero)
  // they must match bit for bit. Where several places match (a steady tone), the one that
  // fits `framesSinceLastPush` (the time since this buffer's last push, in frames: the
  // chunk's end is about that far past the newest frame held) wins. Empty when they cannot
  // be lined up (silence, no overlap).
  static constexpr std::size_t kMatchFrames = 32;
  std::optional<std::ptrdiff_t> alignmentOf(const float* frames, std::size_t frameCount,
                                            double framesSinceLastPush) const noexcept;
  // Copies up to `frameCount` frames not yet heard into `out` as they were delivered (no
  // interpolation, no gain) and lets go of everything it held; returns how many it copied.
  std::size_t drawRaw(float* out, std::size_t frameCount) noexcept;
  // True when every frame not yet heard is exact zeros (or none is held).
  bool unheardIsSilent() const noexcept;

  // For tests and diagnostics.
  double fillFrames() const;  // frames ahead of the read position
  double ratio() const { return 1.0 + correction_; }
  bool heard() const { return state_ != State::kPriming; }
  std::uint64_t dryOuts() const { return dryOuts_; }              // times it ran dry and primed again
  std::uint64_t framesLost() const { return framesLost_; }        // dropped because the store was full
  std::uint64_t silenceSkipped() const { return silenceSkipped_; }  // silent frames taken out of a burst

 private:
  enum class State { kPriming, kRunning };

  DriftBuffer(std::uint32_t channels, double rateHz, std::unique_ptr<float[]> store, std::size_t storeFrames);
  void startFromPrimed(std::size_t outputFrames);
  void skipSilence(std::size_t outputFrames);
  bool isSilent(std::size_t frame) const;
  void steer(std::size_t outputFrames, std::size_t lookFrames);
  double leftAfter(std::size_t outputFrames) const;
  void fadeOut(float* out, std::size_t frameCount);
  std::size_t framesAvailable() const;
  void render(float* out, std::size_t frameCount, double gainFrom, double gainTo);
  void compact();
  void restartPriming();
  void primeAgainFromUnheard();
  std::size_t nextUnheard() const;

  const std::uint32_t channels_;
  const double rateHz_;
  const double targetFrames_;
  const double catchUpFrames_;
  const std::size_t catchUpPatienceFrames_;
  const std::size_t fadeFrames_;
  std::unique_ptr<float[]> store_;  // storeFrames_ frames, interleaved; left untouched until used
  const std::size_t storeFrames_;
  std::size_t begin_ = 0;       // first frame held while priming (running: read_ - 2 on)
  std::size_t read_ = 0;        // frame the next output falls at or just after
  std::size_t end_ = 0;         // one past the newest frame held
  double fraction_ = 0.0;       // [0, 1): where the next output falls between read_ and read_ + 1
  State state_ = State::kPriming;
  double gain_ = 0.0;           // where the fade stands: 0 silent, 1 full level
  double smoothedFill_ = 0.0;   // fill, low-passed: what the controller looks at
  double integral_ = 0.0;       // the controller's memory of the clock's drift, kept across re-primes
  double heardSeconds_ = 0.0;   // how long the source has been heard, up to the acquisition's end
  double correction_ = 0.0;     // ratio - 1
  std::size_t framesAboveMark_ = 0;  // pacer frames drawn since the fill stood above kCatchUpFillSeconds
  std::uint64_t dryOuts_ = 0;
  std::uint64_t framesLost_ = 0;
  std::uint64_t silenceSkipped_ = 0;
};

}  // namespace pulse
