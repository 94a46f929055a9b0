// A host that closes its end of stderr (or never reads it) while it still reads the PCM:
// status lines then have no reader, and the program must go on exactly as if they had been
// read. Only stdout's reader decides when the capture is over; a fatal path still ends with
// its own exit status. Every case runs under each SIGPIPE a host may hand over.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/process/audio_buffers.h"
#include "tests/process/scenario.h"

namespace {

using scenario::ToneSpec;
using testing_support::ChildExit;
using testing_support::ChildOptions;
using testing_support::ChildSigpipe;
using testing_support::ChildStdout;

// Three seconds of 48 kHz stereo in 10 ms buffers: 96000 bytes of PCM, more than a pipe
// holds, so the program keeps writing stdout long after its first status lines failed.
constexpr const char* kThreeSeconds = "stderr-closed-three-seconds";
constexpr std::size_t kThreeSecondsPcmBytes = 3 * 16000 * 2;

struct SigpipeCase {
  const char* name;
  ChildSigpipe sigpipe;
};

const SigpipeCase kSigpipeCases[] = {
    {"SIGPIPE default", ChildSigpipe::kDefault},
    {"SIGPIPE ignored", ChildSigpipe::kIgnored},
    {"SIGPIPE blocked", ChildSigpipe::kBlocked},
};

ChildOptions stderrClosed(ChildSigpipe sigpipe) { return {.sigpipe = sigpipe, .stderrReaderClosed = true}; }

bool handledEveryBuffer(const testing_support::ChildProcess& child) {
  return child.records().find("buffers-handled\n") != std::string::npos;
}

// With stderr unreadable the records are the only sign that start-up went through.
bool captureStarted(testing_support::ChildProcess& child) {
  return child.waitForRecord("start-capture ");
}

struct FatalCase {
  const char* scenario;
  ChildStdout stdoutTo;
  const char* stdoutFile;
  int status;
};

// Each of the program's fatal paths, from start-up on its background thread to the stream
// stopping on the platform's thread and stdout failing on the audio queue.
const FatalCase kFatalCases[] = {
    {"stderr-closed-no-permission", ChildStdout::kPipe, "", 10},
    {"stderr-closed-content-error", ChildStdout::kPipe, "", 2},
    {"stderr-closed-no-display", ChildStdout::kPipe, "", 3},
    {"stderr-closed-stream-stops", ChildStdout::kPipe, "", 11},
    {"stderr-closed-stdout-full", ChildStdout::kFile, "/dev/full", 11},
};

const bool defined = [] {
  scenario::define(kThreeSeconds, [] { return scenario::withBuffers(scenario::toneBuffers(ToneSpec{}, 480, 300)); });
  scenario::define("stderr-closed-no-permission", [] {
    sim::Script s;
    s.permission = false;
    return s;
  });
  scenario::define("stderr-closed-content-error", [] {
    sim::Script s;
    s.content = sim::ContentAnswer::kError;
    s.contentError = "The user declined TCCs for application";
    return s;
  });
  scenario::define("stderr-closed-no-display", [] {
    sim::Script s;
    s.displays.clear();
    return s;
  });
  scenario::define("stderr-closed-stream-stops", [] {
    sim::Script s = scenario::withBuffers(scenario::toneBuffers(ToneSpec{}, 480, 10));
    s.stopError = "The display went away.";
    return s;
  });
  scenario::define("stderr-closed-stdout-full",
                   [] { return scenario::withBuffers(scenario::toneBuffers(ToneSpec{}, 480, 10)); });
  return true;
}();

// The lines that fail come first (CAPTURING, READY), so a program that died of them would
// never deliver a byte of PCM.
TEST(StderrClosed, CaptureGoesOnAndTermEndsItWithZero) {
  for (const SigpipeCase& c : kSigpipeCases) {
    auto child = scenario::start(kThreeSeconds, {}, stderrClosed(c.sigpipe));
    ASSERT_TRUE(captureStarted(*child)) << c.name;
    child->sendControl();
    EXPECT_TRUE(child->waitUntil([&] { return handledEveryBuffer(*child); })) << c.name;
    ASSERT_TRUE(child->waitForStdoutBytes(kThreeSecondsPcmBytes)) << c.name << ": only "
                                                                  << child->stdoutBytes().size() << " bytes of PCM";
    child->sendSignal(SIGTERM);
    const std::optional<ChildExit> exit = child->waitForExit();
    ASSERT_TRUE(exit) << c.name;
    EXPECT_TRUE(exit->exited && exit->status == 0) << c.name << ": " << describe(*exit);
    EXPECT_EQ(child->stdoutBytes().size(), kThreeSecondsPcmBytes) << c.name;
  }
}

// The dropped status lines must not use up or leave behind the signal that stdout's
// vanished reader still ends the program with.
TEST(StderrClosed, StdoutReaderGoneStillEndsBySigpipe) {
  for (const SigpipeCase& c : kSigpipeCases) {
    auto child = scenario::start(kThreeSeconds, {}, stderrClosed(c.sigpipe));
    ASSERT_TRUE(captureStarted(*child)) << c.name;
    child->sendControl();
    ASSERT_TRUE(child->waitForStdoutBytes(4000)) << c.name;
    child->closeStdout();
    const std::optional<ChildExit> exit = child->waitForExit();
    ASSERT_TRUE(exit) << c.name << ": still running after stdout's reader left";
    EXPECT_FALSE(exit->exited) << c.name << ": " << describe(*exit);
    EXPECT_EQ(exit->signal, SIGPIPE) << c.name << ": " << describe(*exit);
    EXPECT_FALSE(handledEveryBuffer(*child)) << c.name << ": went on with the audio after the reader left";
  }
}

// The line that explains a fatal end is lost, but the status still tells the host why.
TEST(StderrClosed, FatalPathsEndWithTheirOwnStatus) {
  for (const SigpipeCase& s : kSigpipeCases) {
    for (const FatalCase& c : kFatalCases) {
      ChildOptions options = stderrClosed(s.sigpipe);
      options.stdoutTo = c.stdoutTo;
      options.stdoutFile = c.stdoutFile;
      const scenario::Finished finished = scenario::runToExit(c.scenario, options);
      ASSERT_TRUE(finished.exit) << c.scenario << ", " << s.name;
      EXPECT_TRUE(finished.exit->exited && finished.exit->status == c.status)
          << c.scenario << ", " << s.name << ": " << describe(*finished.exit);
    }
  }
}

}  // namespace
