// One scripted sound device, delivering its audio in chunks the way a sound server's
// monitor stream does: about a chunk's worth of its own clock at a time, each delivered a
// little late by a random amount, now and then one held back and sent with the next.
//
// Frames are counted on the device's own clock; times are seconds on the pacer's clock,
// which is the tests' time. A device whose clock runs `ppm` fast produces rate * (1 + ppm
// / 1e6) frames per pacer second: frame n is produced at origin + n / that rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace pulse_test {

struct DeviceScript {
  double ppm = 0.0;                // the device's clock against the pacer's
  double chunkSeconds = 0.010;     // of its own clock
  double lateSeconds = 0.003;      // each delivery comes up to this much after its last frame
  double cutJitterSeconds = 0.0;   // where a chunk ends moves by up to this either way
  double mergeChance = 0.0;        // a chunk held back and sent with the next (a double burst)
  unsigned seed = 1;
};

struct Delivery {
  std::uint64_t firstFrame = 0;  // on the device's own frame count
  std::size_t frameCount = 0;
  double seconds = 0.0;          // when it is delivered, on the pacer's clock
};

class DeviceClock {
 public:
  // The device's frame 0 is produced at `originSeconds`.
  DeviceClock(const DeviceScript& script, double nominalRateHz, double originSeconds = 0.0);

  const Delivery& next() const { return next_; }  // the upcoming delivery
  void advance();                                 // on to the one after
  double rateHz() const { return rateHz_; }       // frames per second of the pacer's clock
  double originSeconds() const { return originSeconds_; }

 private:
  DeviceScript script_;
  double nominalRateHz_;
  double nominalChunkFrames_;
  double rateHz_;
  double originSeconds_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::uint64_t cuts_ = 0;       // chunk boundaries passed
  std::uint64_t delivered_ = 0;  // frames delivered, the upcoming delivery included
  Delivery next_;
};

}  // namespace pulse_test
