// Measuring a tone in captured 16 kHz mono s16 PCM: where it sounds, its frequency and its
// level. Checked on synthetic signals (tone_measure_test.cpp) before any capture uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pulse_test {

inline constexpr double kOutputRateHz = 16000.0;

// s16le bytes as samples (a trailing odd byte is ignored).
std::vector<std::int16_t> samplesOf(const std::string& bytes, std::size_t fromByte = 0);

struct ToneMeasurement {
  std::size_t firstSample = 0;  // first sample at or above half the threshold amplitude
  std::size_t lastSample = 0;   // last such sample
  double lengthSeconds = 0;     // (last - first + 1) / rate
  double frequencyHz = 0;       // from rising zero crossings inside the sounding span
  double levelDbfs = 0;         // sine peak level from the RMS of the span's middle
  bool hasGap = false;          // a 5 ms window inside the span far below its level
};

// Empty when no sample reaches `thresholdAmplitude` (full scale = 1.0). The edges
// (`edgeSeconds` at each end of the span) are left out of frequency and level.
std::optional<ToneMeasurement> measureTone(const std::vector<std::int16_t>& samples, double thresholdAmplitude,
                                           double rateHz = kOutputRateHz, double edgeSeconds = 0.05);

// The longest stretch inside a measured tone where no sample reaches a quarter of the
// tone's peak: a dropout, in seconds (0 for a whole tone).
double longestDropoutSeconds(const std::vector<std::int16_t>& samples, const ToneMeasurement& tone,
                             double rateHz = kOutputRateHz);

// Peak level (dBFS) of the sine at `hz` within samples [from, to), however many other tones
// sound beside it: the span is cut to whole periods and correlated with a sine and a cosine.
double toneLevelDbfs(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, double hz,
                     double rateHz = kOutputRateHz);

// Index of the first 5 ms window whose RMS reaches `amplitude` as a sine peak; empty if none.
std::optional<std::size_t> firstLoudWindow(const std::vector<std::int16_t>& samples, double amplitude,
                                           double rateHz = kOutputRateHz);

}  // namespace pulse_test
