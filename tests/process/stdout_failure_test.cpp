// Standard output as hosts really hand it over: SIGPIPE ignored or blocked, a pipe made
// non-blocking, a full device, no descriptor at all. Whatever the host did, a vanished
// reader ends the program by SIGPIPE, a slow one loses nothing, and any other refusal
// ends it with a reason and status 11.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/process/audio_buffers.h"
#include "tests/process/scenario.h"

namespace {

using scenario::ToneSpec;
using testing_support::ChildExit;
using testing_support::ChildSigpipe;
using testing_support::ChildStdout;

constexpr const char* kStartLines = "CAPTURING\nREADY in=48000.0Hz/2ch \xE2\x86\x92 out=16000Hz/1ch/s16le\n";

// Ten seconds of 48 kHz stereo in 10 ms buffers: 320000 bytes of PCM, five pipes' worth,
// so the program is still writing whenever the reader stalls or goes.
constexpr const char* kTenSeconds = "stdout-ten-seconds";
constexpr std::size_t kTenSecondsPcmBytes = 10 * 16000 * 2;

const bool defined = scenario::define(kTenSeconds, [] {
  return scenario::withBuffers(scenario::toneBuffers(ToneSpec{}, 480, 1000));
});

bool handledEveryBuffer(const testing_support::ChildProcess& child) {
  return child.records().find("buffers-handled\n") != std::string::npos;
}

struct ReaderGoneCase {
  const char* name;
  ChildSigpipe sigpipe;
  ChildStdout stdoutTo;
};

const ReaderGoneCase kReaderGoneCases[] = {
    {"SIGPIPE default", ChildSigpipe::kDefault, ChildStdout::kPipe},
    {"SIGPIPE ignored", ChildSigpipe::kIgnored, ChildStdout::kPipe},
    {"SIGPIPE blocked", ChildSigpipe::kBlocked, ChildStdout::kPipe},
    {"SIGPIPE ignored, non-blocking pipe", ChildSigpipe::kIgnored, ChildStdout::kNonBlockingPipe},
};

// The reader takes some audio, then closes its end while the program still has most of
// the ten seconds to write. Ending at once is the point: a program that went on would be
// capturing and converting for nobody.
TEST(StdoutFailure, ReaderGoneMidStreamEndsBySigpipeHoweverSigpipeWasHandedOver) {
  for (const ReaderGoneCase& c : kReaderGoneCases) {
    auto child = scenario::start(kTenSeconds, {}, {.sigpipe = c.sigpipe, .stdoutTo = c.stdoutTo});
    ASSERT_TRUE(child->waitForStderr("CAPTURING\n")) << c.name;
    child->sendControl();
    ASSERT_TRUE(child->waitForStdoutBytes(4000)) << c.name;
    child->closeStdout();
    const auto closedAt = std::chrono::steady_clock::now();
    const std::optional<ChildExit> exit = child->waitForExit();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closedAt).count();
    ASSERT_TRUE(exit) << c.name << ": still running after the reader left";
    EXPECT_FALSE(exit->exited) << c.name << ": " << describe(*exit);
    EXPECT_EQ(exit->signal, SIGPIPE) << c.name << ": " << describe(*exit);
    EXPECT_LT(tookMs, 1000) << c.name;
    EXPECT_EQ(child->stderrBytes(), kStartLines) << c.name;
    EXPECT_FALSE(handledEveryBuffer(*child)) << c.name << ": went on with the audio after the reader left";
  }
}

// A host that made the pipe non-blocking and reads in fits and starts: each time the pipe
// fills, the program waits for room, and the reader ends up with exactly the bytes a
// blocking pipe carries for the same audio.
TEST(StdoutFailure, NonBlockingPipeToASlowReaderLosesNothing) {
#if defined(__APPLE__)
  GTEST_SKIP() << "Darwin shows no thread's kernel wait (ChildProcess::someThreadSleepsIn)";
#endif
  const scenario::Finished blocking = scenario::runThroughAllBuffers(kTenSeconds);
  ASSERT_TRUE(blocking.exit && blocking.exit->exited && blocking.exit->status == 0);
  ASSERT_EQ(blocking.stdoutBytes.size(), kTenSecondsPcmBytes);

  auto child = scenario::start(kTenSeconds, {}, {.stdoutTo = ChildStdout::kNonBlockingPipe});
  ASSERT_TRUE(child->waitForStderr("CAPTURING\n"));
  child->setStdoutDraining(false);
  child->sendControl();
  int timesFull = 0;
  for (;;) {
    // Read nothing until the program sleeps waiting for room in the full pipe, or has
    // nothing left to write. (A thread in poll alone is not enough: under emulation other
    // threads show there too.)
    ASSERT_TRUE(child->waitUntil([&] {
      return handledEveryBuffer(*child) || (child->stdoutPipeFull() && child->someThreadSleepsIn("poll"));
    }))
        << "after " << child->stdoutBytes().size() << " bytes";
    if (handledEveryBuffer(*child)) break;
    ++timesFull;
    child->setStdoutDraining(true);
    ASSERT_TRUE(child->waitForStdoutBytes(child->stdoutBytes().size() + 1));
    child->setStdoutDraining(false);
  }
  // Every write has returned by now; what is still in the pipe is read as the program ends.
  child->setStdoutDraining(true);
  child->sendSignal(SIGTERM);
  const std::optional<ChildExit> exit = child->waitForExit();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited && exit->status == 0) << describe(*exit);
  EXPECT_GE(timesFull, 1) << "the pipe never filled, so nothing here was tested";
  EXPECT_EQ(child->stderrBytes(), kStartLines);
  ASSERT_EQ(child->stdoutBytes().size(), blocking.stdoutBytes.size());
  EXPECT_TRUE(child->stdoutBytes() == blocking.stdoutBytes) << "same length, different bytes";
}

struct RefusedCase {
  const char* name;
  ChildStdout stdoutTo;
  const char* file;
  const char* stderrBytes;
};

const RefusedCase kRefusedCases[] = {
    {"stdout on a full device", ChildStdout::kFile, "/dev/full",
     "CAPTURING\nREADY in=48000.0Hz/2ch \xE2\x86\x92 out=16000Hz/1ch/s16le\n"
     "ERR stream stopped: standard output: No space left on device\n"},
    {"stdout closed", ChildStdout::kClosed, "",
     "CAPTURING\nREADY in=48000.0Hz/2ch \xE2\x86\x92 out=16000Hz/1ch/s16le\n"
     "ERR stream stopped: standard output: Bad file descriptor\n"},
};

// The first block of PCM is refused for good: the host learns why, and the program ends
// at once with the status of a stream that stopped.
TEST(StdoutFailure, RefusedStdoutEndsWithTheSystemsReasonAndStatus11) {
  for (const RefusedCase& c : kRefusedCases) {
    auto child = scenario::start(kTenSeconds, {}, {.stdoutTo = c.stdoutTo, .stdoutFile = c.file});
    ASSERT_TRUE(child->waitForStderr("CAPTURING\n")) << c.name;
    child->sendControl();
    const std::optional<ChildExit> exit = child->waitForExit();
    ASSERT_TRUE(exit) << c.name;
    EXPECT_TRUE(exit->exited && exit->status == 11) << c.name << ": " << describe(*exit);
    EXPECT_EQ(child->stderrBytes(), c.stderrBytes) << c.name;
    EXPECT_FALSE(handledEveryBuffer(*child)) << c.name << ": went on with the audio";
  }
}

}  // namespace
