// The converter's filter prototypes: continuous, symmetric low-pass impulse responses kept
// as samples on a fine time grid. Designed offline by scripts/design_filters.py, which
// writes filter_prototypes.cpp; see docs/converter.md for the figures.
#pragma once

#include <cstdint>

struct FilterPrototype {
  enum TimeUnit {
    kUnitIs48kHzSample,  // cut-off fixed in hertz: the anti-alias filter for 16 kHz and up
    kUnitIsInputSample,  // cut-off follows the input rate: the anti-imaging filter below 16 kHz
  };

  const float* half;            // grid points 0..centreIndex; point i > centre mirrors 2*centre - i
  std::uint32_t centreIndex;    // the response spans 2 * centreIndex + 1 grid points
  std::uint32_t pointsPerUnit;  // grid points per time unit
  TimeUnit unit;

  std::uint32_t pointCount() const { return 2 * centreIndex + 1; }
  float at(std::uint32_t point) const {
    return half[point <= centreIndex ? point : 2 * centreIndex - point];
  }
};

// Pass band to 7 kHz, stop band from 8.5 kHz. 147 grid points per 48 kHz sample
// (7.056 MHz), which is also 160 per 44.1 kHz sample.
extern const FilterPrototype kDecimatorPrototype;
// Pass band to 0.42 of the input rate, stop band from 0.58 of it; 256 grid points per
// input sample.
extern const FilterPrototype kInterpolatorPrototype;
