// Float samples to s16: the one rounding rule of the converter.
#pragma once

#include <cmath>
#include <cstdint>

// Scale by 32768, saturate to [-32768, 32767], round to nearest with ties away from zero
// (+0.5 LSB -> 1, -0.5 LSB -> -1); NaN becomes 0.
//
// Why this shape: saturating before rounding keeps the integer conversion in range for any
// input, including infinities; doing it in double keeps "x * 32768 + 0.5" exact for every
// float, so a value just below a half never rounds up by accident.
inline std::int16_t roundToInt16(float sample) {
  if (std::isnan(sample)) return 0;
  double scaled = static_cast<double>(sample) * 32768.0;
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  scaled += scaled < 0.0 ? -0.5 : 0.5;
  return static_cast<std::int16_t>(scaled);  // truncation toward zero completes the rounding
}
