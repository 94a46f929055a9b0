// The converter's arithmetic as it was before the vector kernels, frozen as the yardstick
// for how often their output differs by 1 LSB: every tap kept, one output at a time, a
// float dot product with eight partial sums, then the rounding rule. Slow; mono only.
#pragma once

#include <cstdint>
#include <vector>

// 16 kHz s16 from mono f32 at a whole-hertz rate from 16 kHz up.
std::vector<std::int16_t> previousArithmetic(double rateHz, const std::vector<float>& samples);
