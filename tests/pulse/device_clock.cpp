/*
 * Turns a script into a seeded, repeatable run of deliveries: the constructor readies the first,
 * and each advance() replaces it with one starting where it ended.
 */
#include "device_clock.h"

#include <algorithm>
#include <cmath>

namespace pulse_test {

DeviceClock::DeviceClock(const DeviceScript& script, double nominalRateHz, double originSeconds)
    : script_(script),
      nominalRateHz_(nominalRateHz),
      nominalChunkFrames_(script.chunkSeconds * nominalRateHz),
      rateHz_(nominalRateHz * (1.0 + script.ppm * 1e-6)),
      originSeconds_(originSeconds),
      random_(script.seed) {
  // Floor for the first delivery time, which advance() reads.
  next_.seconds = originSeconds;
  advance();
}

void DeviceClock::advance() {
  cuts_ += unit_(random_) < script_.mergeChance ? 2 : 1;
  const double jitterFrames = script_.cutJitterSeconds * nominalRateHz_ * (2.0 * unit_(random_) - 1.0);
  // Measured from frame 0, so jitter never accumulates: at 48000 Hz and 0.010 s, cut 3 lands
  // around 1440.
  const auto cut = static_cast<std::uint64_t>(
      std::max(0.0, std::round(static_cast<double>(cuts_) * nominalChunkFrames_ + jitterFrames)));
  // A cut jittered behind the last gives an empty delivery, not an unsigned wraparound.
  const std::uint64_t upTo = std::max(cut, delivered_);
  const double due = originSeconds_ + static_cast<double>(upTo) / rateHz_ + script_.lateSeconds * unit_(random_);
  // Delivered in order: a late chunk holds back the ones after it, as a stream does.
  next_ = Delivery{delivered_, static_cast<std::size_t>(upTo - delivered_), std::max(due, next_.seconds)};
  // Only now, since next_ needed the old value as its first frame.
  delivered_ = upTo;
}

}  // namespace pulse_test
