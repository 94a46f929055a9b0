// The PCM stream as its reader sees it: how many bytes, and what happens to the program
// when the reader goes, stalls, or the host stops it mid-stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstring>
#include <random>

#include "tests/converter/naive_reference.h"
#include "tests/process/audio_buffers.h"
#include "tests/process/scenario.h"

namespace {

using scenario::pcmBuffer;
using scenario::ToneSpec;
using scenario::toneBuffers;
using scenario::toneFrames;
using scenario::withBuffers;
using testing_support::ChildExit;

constexpr const char* kReady48kStereo = "READY in=48000.0Hz/2ch \xE2\x86\x92 out=16000Hz/1ch/s16le\n";

// Buffers of random sizes (1 to 2000 frames, fixed seed) of one continuous tone.
std::vector<sim::ScriptedBuffer> randomlyCutTone(const ToneSpec& tone, std::int64_t totalFrames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> sizes(1, 2000);
  std::vector<sim::ScriptedBuffer> buffers;
  for (std::int64_t at = 0; at < totalFrames;) {
    const std::int64_t frames = std::min(sizes(random), totalFrames - at);
    buffers.push_back(pcmBuffer(toneFrames(tone, at, frames), tone.rateHz, tone.channels, 32, true, true));
    at += frames;
  }
  return buffers;
}

struct LengthCase {
  const char* scenario;
  double rateHz;
  std::int64_t inputFrames;
};

// Uneven totals, so a converter that rounds per buffer, or drifts, shows.
const LengthCase kLengthCases[] = {
    {"length-48k", 48000, 48000 * 7 + 1001},
    {"length-44k", 44100, 44100 * 7 + 1337},
    {"length-32k", 32000, 32000 * 3 + 7},
    {"length-8k", 8000, 8000 * 3 + 5},
};

struct ContentCase {
  const char* scenario;
  std::int64_t rateHz;
  long up, down;  // the rate onto the filter's 7.056 MHz grid, and the grid to 16 kHz
};

const ContentCase kContentCases[] = {
    {"content-48k", 48000, 147, 441},
    {"content-44k", 44100, 160, 441},
};

// An in-band tone, louder on the left than on the right.
ToneSpec contentTone(std::int64_t rateHz) { return ToneSpec{static_cast<double>(rateHz), 2, 997, 0.7}; }

const bool defined = [] {
  unsigned seed = 7;
  for (const LengthCase& c : kLengthCases) {
    scenario::define(c.scenario, [c, seed] { return withBuffers(randomlyCutTone(ToneSpec{c.rateHz, 2}, c.inputFrames, seed)); });
    ++seed;
  }
  for (const ContentCase& c : kContentCases) {
    scenario::define(c.scenario, [c] { return withBuffers(randomlyCutTone(contentTone(c.rateHz), c.rateHz / 2, 99)); });
  }
  // Three seconds of audio: more than a pipe holds.
  scenario::define("audio-three-seconds", [] { return withBuffers(toneBuffers(ToneSpec{}, 480, 300)); });
  return true;
}();

// Output frame m stands for the input instant m / 16 kHz, so N input frames at rate R
// yield exactly the instants before N / R: ceil(N × 16000 / R), however they were cut.
TEST(PcmLength, TheRatesImplyTheByteCount) {
  for (const LengthCase& c : kLengthCases) {
    const scenario::Finished run = scenario::runThroughAllBuffers(c.scenario);
    ASSERT_NE(run.records.find("buffers-handled\n"), std::string::npos) << c.scenario;
    const auto rate = static_cast<std::int64_t>(c.rateHz);
    const std::int64_t expectedFrames = (c.inputFrames * 16000 + rate - 1) / rate;
    EXPECT_EQ(run.stdoutBytes.size(), static_cast<std::size_t>(expectedFrames * 2)) << c.scenario;
  }
}

// What reaches stdout is the downmixed input through the low-pass filter, to within one
// step of a plain double-precision resampler, from the very first sample on.
TEST(PcmContent, MatchesTheDoubleReferenceWithinOneStep) {
  for (const ContentCase& c : kContentCases) {
    const scenario::Finished run = scenario::runThroughAllBuffers(c.scenario);
    ASSERT_NE(run.records.find("buffers-handled\n"), std::string::npos) << c.scenario;

    // The downmix the listener should hear: the mean of the channels as they were sent.
    const ToneSpec tone = contentTone(c.rateHz);
    const std::vector<double> frames = toneFrames(tone, 0, c.rateHz / 2);
    std::vector<float> mono;
    for (std::size_t f = 0; f < frames.size(); f += 2) {
      mono.push_back(static_cast<float>((static_cast<double>(static_cast<float>(frames[f])) +
                                         static_cast<double>(static_cast<float>(frames[f + 1]))) / 2));
    }
    const std::vector<double> expected = naiveReference(kDecimatorPrototype, mono, c.up, c.down);
    const std::string& bytes = run.stdoutBytes;
    ASSERT_EQ(bytes.size(), expected.size() * 2) << c.scenario;
    double worst = 0;
    for (std::size_t m = 0; m < expected.size(); ++m) {
      std::int16_t sample;
      std::memcpy(&sample, bytes.data() + 2 * m, 2);
      worst = std::max(worst, std::fabs(sample - expected[m]));
    }
    EXPECT_LE(worst, 1.0) << c.scenario;
  }
}

TEST(PcmStream, SignalMidStreamKeepsWhatWasWritten) {
  for (int signal : {SIGINT, SIGTERM}) {
    auto child = scenario::start("audio-three-seconds");
    ASSERT_TRUE(child->waitForStderr("CAPTURING\n"));
    child->sendControl();
    ASSERT_TRUE(child->waitForStdoutBytes(4000));
    child->sendSignal(signal);
    const std::optional<ChildExit> exit = child->waitForExit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited && exit->status == 0) << describe(*exit);
    EXPECT_EQ(child->stderrBytes(), std::string("CAPTURING\n") + kReady48kStereo);
    EXPECT_GE(child->stdoutBytes().size(), 4000u);
    EXPECT_EQ(child->stdoutBytes().size() % 2, 0u);
  }
}

TEST(PcmStream, ReaderGoneEndsTheProgramBySigpipe) {
  auto child = scenario::start("audio-three-seconds");
  ASSERT_TRUE(child->waitForStderr("CAPTURING\n"));
  child->closeStdout();
  child->sendControl();
  const std::optional<ChildExit> exit = child->waitForExit();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->exited) << describe(*exit);
  EXPECT_EQ(exit->signal, SIGPIPE);
  EXPECT_EQ(child->stderrBytes(), std::string("CAPTURING\n") + kReady48kStereo);
}

TEST(PcmStream, TermWhileTheWriteIsBlockedStillEndsWithZero) {
#if defined(__APPLE__)
  GTEST_SKIP() << "Darwin shows no thread's kernel wait (ChildProcess::someThreadSleepsIn)";
#endif
  auto child = scenario::start("audio-three-seconds");
  ASSERT_TRUE(child->waitForStderr("CAPTURING\n"));
  child->setStdoutDraining(false);
  child->sendControl();
  ASSERT_TRUE(child->waitUntil([&] { return child->someThreadSleepsIn("pipe_write"); }));
  child->sendSignal(SIGTERM);
  const std::optional<ChildExit> exit = child->waitForExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited && exit->status == 0) << describe(*exit);
  EXPECT_EQ(child->stderrBytes(), std::string("CAPTURING\n") + kReady48kStereo);
}

}  // namespace
