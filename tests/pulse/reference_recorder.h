// A plain recorder beside the program under test: parec on a sink's monitor, writing to a
// file. It does not ask to stay on its device, so when that sink goes the server moves it
// along as it would any recorder. What it hears is what the server gave a client in this
// very run, on this machine and under its load: a test holds the program to it, within a
// step of the program's own, instead of to a figure measured once elsewhere.
//
// Used from the test's main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/pulse/sound_server.h"
#include "tests/pulse/tone_measure.h"
#include "tests/support/child_process.h"

namespace pulse_test {

// The reference records at the server's own rate: no resampler of the server's between
// what was played and what is measured.
inline constexpr double kReferenceRateHz = 48000.0;

class ReferenceRecorder {
 public:
  // Starts recording `sink`'s monitor into `path` and waits (bounded) until audio arrives
  // there. Fails the test when it does not.
  ReferenceRecorder(const SoundServer& server, const std::string& sink, std::string path);
  // Stops it (SIGINT, as a user would) and returns its left channel, 48 kHz s16.
  std::vector<std::int16_t> stopAndRead();

 private:
  std::string path_;
  std::unique_ptr<testing_support::ChildProcess> recorder_;
};

// A tone as the reference heard it, and as the program wrote it, side by side.
struct ToneComparison {
  ToneMeasurement reference;
  double referenceDropoutSeconds = 0;
};
// Measures the reference's tone (at least 0.1 of full scale); empty when it heard none.
std::optional<ToneComparison> measureReference(const std::vector<std::int16_t>& samples);

}  // namespace pulse_test
