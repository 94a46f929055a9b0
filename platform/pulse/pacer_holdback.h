// Holds the pacer's audio back while a mixed-in sink that is being heard has not yet
// delivered its share of it.
//
// The pacer and the other sinks reach us as separate streams. On a loaded machine the
// sound server, or this program's thread, runs late, and one stream's audio can arrive
// tens of milliseconds after the other's (36 ms beyond the mixer's 24 ms cushion seen with
// two CPU hogs on two cores). Mixed at once, the late sink's buffer runs dry: it fades out,
// lets go of what it held and primes again, a gap of 40-120 ms in that sink's audio. So
// pacer frames wait here until every heard sink can fill them, and go on then, in order;
// the host sees the audio a little later, never with a hole. A sink that truly stopped (its
// device suspended, its stream gone) must not hold the capture up: only a sink that is
// sounding is waited for (SinkMixer::framesCovered), no frame waits longer than
// kMaxHoldSeconds, and then it goes on with whatever the sinks have.
//
// Frames are interleaved float32 at the pacer's rate. Each run of frames keeps its capture
// time (when its first frame was captured, if known) and hands it on with the frames, so
// the sample clock above places held audio as it would have placed it at once.
// No libpulse here; the capture stream drives it on the sound-server thread. Not
// thread-safe; nothing allocates after make().
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/pulse/mix/frame_time.h"

namespace pulse {

class PacerHoldback {
 public:
  using Clock = MonotonicClock;
  using CaptureTime = std::optional<Clock::duration>;  // since the monotonic clock's epoch
  // The longest a frame waits: five 20 ms fragments.
  static constexpr double kMaxHoldSeconds = 0.100;
  // What it can hold; more than that goes on at once, oldest first.
  static constexpr double kCapacitySeconds = 0.400;

  // Null when the store cannot be had, or for 0 channels or a rate that is not positive.
  static std::unique_ptr<PacerHoldback> make(std::uint32_t channels, double rateHz) noexcept;

  // Frames handed on, with when the first of them was captured (none: they follow the
  // frames before): valid, and free to change in place, during the call only. During the
  // call, heldFrames() is what stays held after them.
  using Release = std::function<void(float* frames, std::size_t frameCount, CaptureTime captureTime)>;

  bool empty() const { return heldFrames_ == 0; }
  std::size_t heldFrames() const { return heldFrames_; }
  // Takes the pacer's frames at `now`, the first captured at `captureTime`, behind those
  // already held. What does not fit goes on through `release` first, oldest first.
  void hold(const float* frames, std::size_t frameCount, CaptureTime captureTime, Clock::time_point now,
            const Release& release) noexcept;
  // Hands on, oldest first, up to `coveredFrames` held frames (what every heard sink can
  // fill now), and besides them every frame that has waited kMaxHoldSeconds by `now`.
  void release(std::size_t coveredFrames, Clock::time_point now, const Release& out) noexcept;
  // Hands on everything held.
  void releaseAll(const Release& out) noexcept;

 private:
  // A run of frames that arrived together.
  struct Arrival {
    std::size_t frames;
    Clock::time_point at;
    CaptureTime captureTime;  // of its first frame still held
  };
  static constexpr std::size_t kMaxArrivals = 64;

  PacerHoldback(std::uint32_t channels, double rateHz, std::vector<float> store);
  void handOn(std::size_t frameCount, const Release& out);
  std::size_t overdueFrames(Clock::time_point now) const;

  const std::uint32_t channels_;
  const double rateHz_;
  const Clock::duration maxHold_;
  std::vector<float> store_;  // a ring of capacityFrames_ frames; never resized after make()
  const std::size_t capacityFrames_;
  std::size_t firstFrame_ = 0;  // ring position of the oldest held frame
  std::size_t heldFrames_ = 0;
  std::array<Arrival, kMaxArrivals> arrivals_{};  // a ring too, oldest at firstArrival_
  std::size_t firstArrival_ = 0;
  std::size_t arrivalCount_ = 0;
};

}  // namespace pulse
