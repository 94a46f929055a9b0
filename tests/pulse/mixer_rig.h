// Drives a SinkMixer the way the backend will: a pacer and secondary sources on clocks of
// their own (device_clock.h), their chunks handed over in the order they are delivered.
//
// Each source plays, as its own clock produces it, a tone on channel 0 and, if asked, a
// click on channel 1 once per second of its clock (at frame rate/2 of each second), so
// where its audio lands in the output can be read against where it was produced. The
// pacer plays what the test gives it (silence unless told).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "device_clock.h"
#include "platform/pulse/sink_mixer.h"

namespace pulse_test {

inline constexpr double kRateHz = 48000.0;
inline constexpr std::uint32_t kChannels = 2;

struct SourceScript {
  std::uint64_t id = 1;
  DeviceScript clock;
  double toneHz = 1000.0;       // of the source's own clock
  double toneAmplitude = 0.5;   // peak, channel 0
  float clickAmplitude = 0.0f;  // channel 1; 0 for none
};

class MixerRig {
 public:
  // The pacer's interleaved frames [firstFrame, firstFrame + frameCount) to fill in.
  using PacerSignal = std::function<void(std::uint64_t firstFrame, float* frames, std::size_t frameCount)>;
  // After each pacer chunk is mixed: the mixed frames, starting at output frame firstFrame.
  using Observer = std::function<void(std::uint64_t firstFrame, const float* frames, std::size_t frameCount)>;

  explicit MixerRig(const DeviceScript& pacer, PacerSignal pacerSignal = nullptr);

  // The source's device starts now (its frame 0 is produced at the current time) and the
  // mixer is told it joined.
  void join(const SourceScript& source);
  // The mixer is told the source left; its device goes on delivering, as a recorder's last
  // chunks may still arrive, and the mixer must ignore them.
  void leave(std::uint64_t id);
  // Delivers every chunk due before `seconds` on the pacer's clock, in order.
  void runUntil(double seconds, const Observer& observer);

  double nowSeconds() const { return nowSeconds_; }
  pulse::SinkMixer& mixer() { return mixer_; }

 private:
  struct Source {
    SourceScript script;
    DeviceClock clock;
  };
  void deliverSource(Source& source);
  void deliverPacer(const Observer& observer);

  DeviceClock pacer_;
  PacerSignal pacerSignal_;
  pulse::SinkMixer mixer_{kChannels, kRateHz};
  std::vector<Source> sources_;
  std::vector<float> chunk_;  // reused: the tests allocate no more per chunk than the mixer
  double nowSeconds_ = 0.0;
};

}  // namespace pulse_test
