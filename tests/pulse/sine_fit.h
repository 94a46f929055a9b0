// Measuring tones that came through the mixer, checked on synthetic signals
// (sine_fit_test.cpp) before the mixer is judged with them:
//   - a four-parameter sine fit (amplitude, frequency, phase, offset), so a tone a few
//     hundred ppm off its nominal pitch, as a drifting clock leaves it, is measured as
//     exactly as one on it; what the fit leaves is the THD+N;
//   - a joint fit of several tones of known frequency, for the level of each in a mix;
//   - a finder for isolated clicks, to read delays from.
#pragma once

#include <cstddef>
#include <vector>

namespace pulse_test {

struct SineFit {
  double amplitude = 0.0;  // peak, full scale = 1
  double frequencyHz = 0.0;
  double residualRms = 0.0;  // what is left after the fitted sine and offset
  // Everything but the tone against the tone (THD+N), in dB.
  double thdPlusNoiseDb() const;
  double levelErrorDb(double expectedAmplitude) const;
};

// Least-squares fit of offset + amplitude * sin(2 pi f t + phase) to `count` samples taken
// every `stride` values from `samples`, starting from `guessHz`, which must lie within a few
// hertz of the tone for a block of 0.1 s.
SineFit fitSine(const float* samples, std::size_t count, std::size_t stride, double rateHz, double guessHz);

// Peak amplitudes of tones at the given frequencies, fitted jointly with an offset, so a
// loud tone does not leak into the fit of a quiet one.
std::vector<double> toneAmplitudes(const float* samples, std::size_t count, std::size_t stride, double rateHz,
                                   const std::vector<double>& frequenciesHz);

// Finds isolated clicks in a stream: runs of samples at or above `threshold` in magnitude,
// separated by at least `quietFrames` below it. Feed samples in order, a chunk at a time;
// each run's loudest frame (counted from the first sample fed) comes out once the quiet
// after it has passed.
class ClickFinder {
 public:
  ClickFinder(float threshold, std::size_t quietFrames) : threshold_(threshold), quietFrames_(quietFrames) {}
  // `count` samples, every `stride`-th value from `samples`; the clicks that ended in them.
  std::vector<std::size_t> feed(const float* samples, std::size_t count, std::size_t stride = 1);

 private:
  float threshold_;
  std::size_t quietFrames_;
  std::size_t frame_ = 0;  // frames fed so far
  bool inClick_ = false;
  float loudest_ = 0.0f;
  std::size_t loudestFrame_ = 0;
  std::size_t lastLoudFrame_ = 0;
};

}  // namespace pulse_test
