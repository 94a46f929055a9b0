// Measuring tones in converter output: least-squares sine fits, levels, SINAD.
#pragma once

#include <cstdint>
#include <vector>

namespace measure {

constexpr double kFullScale = 32768.0;  // s16 units of a full-scale sine's amplitude

struct Sine {
  double amplitude = 0.0;
  double phase = 0.0;  // radians: the fit is amplitude * sin(2 pi f n / rate + phase)
};

// Joint least-squares fit of sines at the given frequencies (plus a constant) to `y`
// sampled at `rateHz`. Joint, so a loud tone does not leak into the fit of a quiet one.
std::vector<Sine> fitSines(const std::vector<double>& y, double rateHz, const std::vector<double>& frequenciesHz);

// Signal over noise-and-distortion: the fitted sine against everything else, in dB.
double sinadDb(const std::vector<double>& y, double rateHz, double frequencyHz);

// Mean power relative to a full-scale sine, in dB; -infinity for silence.
double powerDbfs(const std::vector<double>& y);

double amplitudeDbfs(double amplitude);

// The frames of `samples` from `skip` on, as doubles.
std::vector<double> tail(const std::vector<std::int16_t>& samples, std::size_t skip);

}  // namespace measure
