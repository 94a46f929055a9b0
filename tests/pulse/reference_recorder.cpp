#include "tests/pulse/reference_recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <utility>

namespace pulse_test {

ReferenceRecorder::ReferenceRecorder(const SoundServer& server, const std::string& sink, std::string path)
    : path_(std::move(path)) {
  // s16 stereo at the sink's rate: the server only quantises, it neither mixes down nor
  // resamples. A short latency keeps parec's own buffering out of the way.
  recorder_ = testing_support::ChildProcess::exec(
      {"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
       "--device=" + sink + ".monitor", path_},
      server.clientEnvironment());
  const bool recording = recorder_->waitUntil([this] {
    struct stat file {};
    return ::stat(path_.c_str(), &file) == 0 && file.st_size > 0;
  });
  EXPECT_TRUE(recording) << "the reference recorder on " << sink << " recorded nothing: " << recorder_->stderrBytes();
}

std::vector<std::int16_t> ReferenceRecorder::stopAndRead() {
  recorder_->sendSignal(SIGINT);
  EXPECT_TRUE(recorder_->waitForExit().has_value()) << "the reference recorder did not stop";
  std::ifstream file(path_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<std::int16_t> both = samplesOf(bytes);
  std::vector<std::int16_t> left;
  left.reserve(both.size() / 2);
  for (std::size_t i = 0; i + 1 < both.size(); i += 2) left.push_back(both[i]);
  return left;
}

std::optional<ToneComparison> measureReference(const std::vector<std::int16_t>& samples) {
  const auto tone = measureTone(samples, 0.1, kReferenceRateHz);
  if (!tone) return std::nullopt;
  return ToneComparison{*tone, longestDropoutSeconds(samples, *tone, kReferenceRateHz)};
}

}  // namespace pulse_test
