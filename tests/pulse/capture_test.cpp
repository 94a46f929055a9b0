// Capture against real servers: audio in, audio out, and everything that can happen to a
// running capture. Each case starts its own server and the shipped program, waits until
// audio flows, acts, and then checks the exit and every byte of stderr.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <tuple>

#include "tests/pulse/reference_recorder.h"
#include "tests/pulse/sound_server.h"
#include "tests/pulse/tap_run.h"
#include "tests/pulse/tone_measure.h"

namespace pulse_test {
namespace {

using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a case does once audio flows; it may add its own checks.
struct CaseRun {
  SoundServer& server;
  ChildProcess& tap;
  const TempDir& scratch;
};
using Action = std::function<void(CaseRun&)>;
using Preparation = std::function<void(SoundServer&, const TempDir&)>;

struct CaptureCase {
  const char* name;
  ServerOptions options;
  Preparation prepare;                 // before the program starts; may skip the test
  std::vector<std::string> arguments;  // on the program's command line
  Action act;
  bool endedBySignal;  // true: killed by `status` as a signal; false: exited with it
  int status;
  const char* addedLine;  // stderr after the two start lines
  // How the host hands SIGPIPE over; a service manager ignores it.
  testing_support::ChildSigpipe sigpipe = testing_support::ChildSigpipe::kDefault;
};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t evenSize(const ChildProcess& tap) { return tap.stdoutBytes().size() & ~std::size_t{1}; }

// --- checks shared by several cases ----------------------------------------------------

// Plays a 1 s, 1 kHz tone at -6 dBFS (identical channels) and checks what comes out: its
// pitch and level, and its length against a plain recorder of the same sink started first.
void expectToneComesThrough(CaseRun& run) {
  const std::string tone = run.scratch.path() + "/tone.f32";
  makeToneFile(tone, 1000, -6, 1.0);
  ReferenceRecorder reference(run.server, "tapsink", run.scratch.path() + "/reference.s16");
  if (testing::Test::HasFailure()) return;
  const std::size_t from = evenSize(run.tap);
  auto player = run.server.play("tapsink", tone);
  ASSERT_TRUE(player->waitForExit().has_value());
  // The tone and a margin of silence after it. Counted in samples after the tone, not after
  // the start: a server that was held up sends a backlog of silence before the tone.
  const auto [m, toneEnded] = waitForWholeTone(run.tap, from, 0.3);
  ASSERT_TRUE(m.has_value()) << "the tone never arrived";
  ASSERT_TRUE(toneEnded) << "audio stopped flowing during the tone";
  const auto heard = measureReference(reference.stopAndRead());
  ASSERT_TRUE(heard.has_value()) << "the reference recorder heard no tone";
  std::cout << "[ figures  ] tone: " << m->frequencyHz << " Hz, " << m->levelDbfs << " dBFS, " << m->lengthSeconds
            << " s (reference " << heard->reference.lengthSeconds << " s)\n";
  EXPECT_NEAR(m->frequencyHz, 1000.0, 2.0);
  EXPECT_NEAR(m->levelDbfs, -6.02, 0.1);
  EXPECT_NEAR(m->lengthSeconds, heard->reference.lengthSeconds, deliveryStepSeconds(run.server.kind()));
  EXPECT_FALSE(m->hasGap) << "a dropout inside the tone";
  run.tap.sendSignal(SIGTERM);
}

// Plays a 4 s tone on "othersink" (heard already, as one of the sinks beside the pacer),
// does `change` in the middle of it, and holds what comes out across the change to a plain
// recorder of othersink started before it: the program may lose no more than one delivery
// step of what that recorder heard. A second copy of the tone, or a long gap, fails too.
// 997 Hz, not 1 kHz: a 1 kHz tone repeats exactly every 48 samples at 48 kHz, and where the
// pacer takes over a sink that was mixed in, the two streams are lined up by their samples,
// which such a tone matches every millisecond (speech never does).
void expectToneAcross(CaseRun& run, const std::function<void()>& change, const char* what) {
  const std::string tone = run.scratch.path() + "/long-tone.f32";
  makeToneFile(tone, 997, -6, 4.0);
  ReferenceRecorder reference(run.server, "othersink", run.scratch.path() + "/reference.s16");
  if (testing::Test::HasFailure()) return;
  const std::size_t from = evenSize(run.tap);
  auto player = run.server.play("othersink", tone);
  ASSERT_TRUE(run.tap.waitUntil([&] { return firstLoudWindow(samplesOf(run.tap.stdoutBytes(), from), 0.25).has_value(); }))
      << "the tone on othersink was not heard before " << what;
  change();
  ASSERT_TRUE(player->waitForExit().has_value());
  const auto [m, ended] = waitForWholeTone(run.tap, from, 0.5);
  ASSERT_TRUE(m.has_value() && ended) << "the tone stopped at " << what << "; the server's view:\n"
                                      << run.server.pactl({"info"}) << run.server.pactl({"list", "source-outputs"});
  const auto heard = measureReference(reference.stopAndRead());
  ASSERT_TRUE(heard.has_value()) << "the reference recorder heard no tone";
  const double dropout = longestDropoutSeconds(samplesOf(run.tap.stdoutBytes(), from), *m);
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": tone across " << what << ": " << m->lengthSeconds
            << " s (reference " << heard->reference.lengthSeconds << " s) at " << m->levelDbfs
            << " dBFS, longest dropout " << dropout * 1000 << " ms (reference " << heard->referenceDropoutSeconds * 1000
            << " ms)\n";
  const double step = deliveryStepSeconds(run.server.kind());
  EXPECT_GE(m->lengthSeconds, heard->reference.lengthSeconds - step) << "audio lost at " << what;
  EXPECT_LE(m->lengthSeconds, heard->reference.lengthSeconds + 0.1) << "heard twice around " << what;
  EXPECT_NEAR(m->levelDbfs, -6.02, 0.5) << "the tone was doubled or lost for a while";
  EXPECT_LE(dropout, heard->referenceDropoutSeconds + 0.1) << "more than a short gap at " << what;
  run.tap.sendSignal(SIGTERM);
}

void loadOtherSinkKeepingDefault(SoundServer& server, const TempDir&) {
  server.loadNullSink("othersink");
  server.setDefaultSink("tapsink");
  ASSERT_TRUE(server.waitForDefaultSink("tapsink"));
}

// An earlier run's stream, remembered by the server muted and at 30 %: a client of the
// same name ("tolvane-audio-tap") is given that mute and volume when it connects.
void rememberMutedStream(SoundServer& server, const TempDir&) {
  auto seedStream = [&] {
    auto recorder = ChildProcess::exec({"/usr/bin/parec", "--client-name=tolvane-audio-tap", "--raw",
                                        "--device=tapsink.monitor", "--format=float32le", "--rate=48000",
                                        "--channels=2", "--latency-msec=50"},
                                       server.clientEnvironment());
    EXPECT_TRUE(recorder->waitForStdoutBytes(1)) << "parec recorded nothing";
    return recorder;
  };
  auto first = seedStream();
  const std::string outputs = server.pactl({"list", "short", "source-outputs"});
  const std::string index = outputs.substr(0, outputs.find('\t'));
  server.pactl({"set-source-output-volume", index, "30%"});
  server.pactl({"set-source-output-mute", index, "1"});
  first->sendSignal(SIGTERM);
  first->waitForExit();
  // The precondition, checked: a new stream of that name starts muted.
  auto second = seedStream();
  const bool restoredMuted = server.pactl({"list", "source-outputs"}).find("Mute: yes") != std::string::npos;
  second->sendSignal(SIGTERM);
  second->waitForExit();
  if (!restoredMuted) GTEST_SKIP() << "this server did not restore the remembered mute to a new stream";
}

// The only sink goes and another takes its place a moment later, as when a Bluetooth headset
// switches to its call profile: capture goes on on the successor, whatever its format.
void expectSuccessorHeard(CaseRun& run, const std::string& format, int rateHz, int channels) {
  const std::string tone = run.scratch.path() + "/successor-tone.f32";
  makeToneFile(tone, 1000, -6, 20.0, channels);
  run.server.pactl({"unload-module", run.server.sinkModule()});
  const auto removed = Clock::now();
  const std::size_t from = evenSize(run.tap);
  run.server.loadNullSink("headset", format, rateHz, channels);
  auto player = run.server.play("headset", tone, channels);
  std::optional<std::size_t> heardAt;
  ASSERT_TRUE(run.tap.waitUntil([&] { return (heardAt = firstLoudWindow(samplesOf(run.tap.stdoutBytes(), from), 0.25)).has_value(); }))
      << "the successor was never heard; the server's view:\n" << run.server.pactl({"list", "source-outputs"});
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": the successor's tone on stdout "
            << millisecondsSince(removed) << " ms after the old sink's removal\n";
  // A second of the tone, well inside it, measured against what was played.
  const std::size_t start = from + (*heardAt + 1600) * 2;
  ASSERT_TRUE(run.tap.waitForStdoutBytes(start + kOutputBytesPerSecond)) << "audio stopped flowing";
  const auto second = samplesOf(run.tap.stdoutBytes().substr(0, start + kOutputBytesPerSecond), start);
  const auto m = measureTone(second, 0.1, kOutputRateHz, 0.0);
  ASSERT_TRUE(m.has_value()) << "the tone stopped";
  std::cout << "[ figures  ] successor tone: " << m->frequencyHz << " Hz, " << m->levelDbfs << " dBFS\n";
  EXPECT_NEAR(m->frequencyHz, 1000.0, 2.0);
  EXPECT_NEAR(m->levelDbfs, -6.02, 0.2);
  EXPECT_FALSE(m->hasGap) << "a dropout inside the tone";
  run.tap.sendSignal(SIGTERM);
}

// Until the program ends by itself; prints how long that took since `from`.
double millisecondsToExit(CaseRun& run, Clock::time_point from, const char* after) {
  run.tap.waitForExit();
  const double took = millisecondsSince(from);
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": ended " << took << " ms after " << after << "\n";
  return took;
}

void skipWithoutSessionManager(SoundServer& server, const TempDir&) {
  if (server.kind() == ServerKind::kPulseAudio) GTEST_SKIP() << "PulseAudio has no separate session manager";
}

// Watches the output's timeline across an event: the samples written since a moment before
// it against the time since then. Audio comes a fragment at a time, so the lag read at any
// one moment swings by a fragment; the least over half a second (read just after a
// fragment) is the one that counts, before the event and after it.
class TimelineWatch {
 public:
  explicit TimelineWatch(CaseRun& run) : run_(run), since_(Clock::now()), bytesAtSince_(evenSize(run.tap)) {
    baselineMs_ = leastLagOverHalfASecond();
  }
  // Once audio flows again and any backlog has gone out, the lag is what it was before the
  // event, within 40 ms and a fragment.
  void expectWholeAcross(const char* event) {
    const double toleranceMs = 40.0 + 20.0;
    const bool caughtUp = run_.tap.waitUntil([&] { return lagMs() - baselineMs_ <= toleranceMs; }, milliseconds(5000));
    const double change = leastLagOverHalfASecond() - baselineMs_;
    std::cout << "[ figures  ] " << serverName(run_.server.kind()) << ": " << millisecondsSince(since_)
              << " ms since before " << event << ", " << change << " ms of it missing from the output\n";
    EXPECT_TRUE(caughtUp) << "the output's timeline lost " << change << " ms across " << event;
    EXPECT_LE(change, toleranceMs) << "the output's timeline lost time across " << event;
    EXPECT_GE(change, -toleranceMs) << "more samples than time passed across " << event;
  }

 private:
  double lagMs() const {
    const double writtenMs =
        static_cast<double>(evenSize(run_.tap) - bytesAtSince_) * 1000.0 / kOutputBytesPerSecond;
    return millisecondsSince(since_) - writtenMs;
  }
  double leastLagOverHalfASecond() {
    double least = lagMs();
    const auto from = Clock::now();
    run_.tap.waitUntil([&] {
      least = std::min(least, lagMs());
      return millisecondsSince(from) >= 500.0;
    }, milliseconds(2000));
    return least;
  }

  CaseRun& run_;
  const Clock::time_point since_;
  const std::size_t bytesAtSince_;
  double baselineMs_ = 0.0;
};

// The only sink goes and its successor comes 2 s later; or the user suspends the default
// device for 3 s. No audio can be had meanwhile, but the host's clock must not stop.
void expectTimelineAcrossAnAbsence(CaseRun& run, const std::function<void()>& absence, const char* event) {
  ASSERT_TRUE(run.tap.waitForStdoutBytes(evenSize(run.tap) + kOutputBytesPerSecond / 5)) << "no audio";
  TimelineWatch timeline(run);
  absence();
  if (testing::Test::HasFatalFailure()) return;
  timeline.expectWholeAcross(event);
  run.tap.sendSignal(SIGTERM);
}

void expectMemoryFlatWhileStalled(CaseRun& run) {
  const std::string tone = run.scratch.path() + "/tone.f32";
  makeToneFile(tone, 1000, -6, 1.0);
  TimelineWatch timeline(run);
  const long baseline = residentKiB(run.tap.pid());
  const std::size_t stalledAt = evenSize(run.tap);
  const auto stallStart = Clock::now();
  run.tap.setStdoutDraining(false);
  long peak = baseline;
  std::unique_ptr<ChildProcess> player;
  while (millisecondsSince(stallStart) < 20000) {
    // The stall itself is the scenario: nothing to wait for but time.
    run.tap.waitUntil([] { return false; }, milliseconds(250));
    peak = std::max(peak, residentKiB(run.tap.pid()));
    // The newest audio: a tone 4 s before the reader resumes, within the kept 10 s.
    if (!player && millisecondsSince(stallStart) > 15000) player = run.server.play("tapsink", tone);
  }
  run.tap.setStdoutDraining(true);
  const auto resumed = Clock::now();
  const bool heard = run.tap.waitUntil(
      [&] { return firstLoudWindow(samplesOf(run.tap.stdoutBytes(), stalledAt), 0.25).has_value(); });
  peak = std::max(peak, residentKiB(run.tap.pid()));
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": RSS " << baseline << " KiB before the stall, peak "
            << peak << " KiB (growth " << (peak - baseline) << " KiB); the tone played 4 s before resuming came out "
            << millisecondsSince(resumed) << " ms after it\n";
  EXPECT_TRUE(heard) << "the newest audio did not arrive after the reader resumed";
  // What was dropped for room came out as silence of its length.
  timeline.expectWholeAcross("the stall");
  // A sanitizer's own bookkeeping makes memory figures meaningless; the threads still count.
  if (!sanitizedBuild()) {
    EXPECT_LE(peak - baseline, 12 * 1024) << "memory grew while the reader stalled";
  }
  run.tap.sendSignal(SIGTERM);
}

// --- the table ---------------------------------------------------------------------------

const CaptureCase kCases[] = {
    {"Tone", {}, nullptr, {}, expectToneComesThrough, false, 0, ""},
    {"ToneDespiteRememberedMute", {.withStreamRestore = true}, rememberMutedStream, {}, expectToneComesThrough, false,
     0, ""},
    {"SigtermWhileAudioFlows", {}, nullptr, {}, [](CaseRun& run) { run.tap.sendSignal(SIGTERM); }, false, 0, ""},
    {"SigintWithArguments", {}, nullptr, {"--device", "othersink", "-h", "--version"},
     [](CaseRun& run) { run.tap.sendSignal(SIGINT); }, false, 0, ""},
    {"SigtermWhileStdoutIsFull", {}, nullptr, {},
     [](CaseRun& run) {
       run.tap.setStdoutDraining(false);
       ASSERT_TRUE(run.tap.waitUntil([&] { return blockedWritingStdout(run.tap.pid()); }))
           << "the program never blocked on its full stdout";
       run.tap.sendSignal(SIGTERM);
     },
     false, 0, ""},
    {"ReaderClosesStdout", {}, nullptr, {}, [](CaseRun& run) { run.tap.closeStdout(); }, true, SIGPIPE, ""},
    {"ReaderGoneWithSigpipeIgnored", {}, nullptr, {},
     [](CaseRun& run) {
       const auto closed = Clock::now();
       run.tap.closeStdout();
       millisecondsToExit(run, closed, "the reader went");
     },
     true, SIGPIPE, "", testing_support::ChildSigpipe::kIgnored},
    {"ServerKilled", {}, nullptr, {},
     [](CaseRun& run) {
       run.server.kill();
       const auto killed = Clock::now();
       run.tap.waitForExit();
       std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": status after the kill in "
                 << millisecondsSince(killed) << " ms\n";
     },
     false, 11, "ERR stream stopped: Connection terminated\n"},
    {"OnlySinkGoneNoSuccessor", {}, nullptr, {},
     [](CaseRun& run) {
       // Timed from before the unload: the program cannot hear of it any earlier.
       const auto unloading = Clock::now();
       run.server.pactl({"unload-module", run.server.sinkModule()});
       EXPECT_GE(millisecondsToExit(run, unloading, "the only sink went"), 5000.0) << "it did not wait for a successor";
     },
     false, 11, "ERR stream stopped: Entity killed\n"},
    {"OnlySinkReplacedByFloatStereo", {}, nullptr, {},
     [](CaseRun& run) { expectSuccessorHeard(run, "float32le", 48000, 2); }, false, 0, ""},
    {"OnlySinkReplacedBy16kMonoS16", {}, nullptr, {},
     [](CaseRun& run) { expectSuccessorHeard(run, "s16le", 16000, 1); }, false, 0, ""},
    {"ServerFrozenBriefly", {}, nullptr, {},
     [](CaseRun& run) {
       run.server.freeze();
       // The freeze itself is the scenario: a second and a half of a server that says nothing.
       run.tap.waitUntil([] { return false; }, milliseconds(1500));
       run.server.thaw();
       expectToneComesThrough(run);
     },
     false, 0, ""},
    {"ServerFrozenForGood", {}, nullptr, {},
     [](CaseRun& run) {
       run.server.freeze();
       millisecondsToExit(run, Clock::now(), "the server froze");
     },
     false, 11, "ERR stream stopped: sound server stopped answering\n"},
    {"TappedSinkUnloadedAnotherLeft", {}, loadOtherSinkKeepingDefault, {},
     [](CaseRun& run) {
       expectToneAcross(run, [&] { run.server.pactl({"unload-module", run.server.sinkModule()}); },
                        "unloading the tapped sink");
     },
     false, 0, ""},
    {"DefaultSinkSwitched", {}, loadOtherSinkKeepingDefault, {},
     [](CaseRun& run) {
       expectToneAcross(run, [&] { run.server.setDefaultSink("othersink"); }, "switching the default sink");
     },
     false, 0, ""},
    {"SessionManagerGone", {}, skipWithoutSessionManager, {},
     [](CaseRun& run) {
       // WirePlumber gone: the server answers, but no stream of ours is linked any more.
       run.server.stopSessionManager();
       millisecondsToExit(run, Clock::now(), "the session manager went");
     },
     false, 11, "ERR stream stopped: capture stream not ready within 5 s\n"},
    {"ReaderStalls20s", {}, nullptr, {}, expectMemoryFlatWhileStalled, false, 0, ""},
    {"OnlySinkReplacedAfter2s", {}, nullptr, {},
     [](CaseRun& run) {
       expectTimelineAcrossAnAbsence(
           run,
           [&] {
             run.server.pactl({"unload-module", run.server.sinkModule()});
             // Nothing to wait for: the absence itself is the scenario.
             run.tap.waitUntil([] { return false; }, milliseconds(2000));
             run.server.loadNullSink("headset");
           },
           "the only sink's replacement");
     },
     false, 0, ""},
    {"ServerFrozenFor1s", {}, nullptr, {},
     [](CaseRun& run) {
       // PipeWire throws away most of what its devices played meanwhile; PulseAudio keeps it.
       // Either way the samples keep the time that passed.
       expectTimelineAcrossAnAbsence(
           run,
           [&] {
             run.server.freeze();
             run.tap.waitUntil([] { return false; }, milliseconds(1000));
             run.server.thaw();
           },
           "a 1 s server freeze");
     },
     false, 0, ""},
    {"DefaultSuspendedFor3s", {}, nullptr, {},
     [](CaseRun& run) {
       expectTimelineAcrossAnAbsence(
           run,
           [&] {
             run.server.pactl({"suspend-sink", "tapsink", "1"});
             run.tap.waitUntil([] { return false; }, milliseconds(3000));
             run.server.pactl({"suspend-sink", "tapsink", "0"});
           },
           "the default's suspension");
     },
     false, 0, ""},
};

// Test names and failure messages show the case by its name.
void PrintTo(const CaptureCase& c, std::ostream* out) { *out << c.name; }

class CaptureTest : public testing::TestWithParam<std::tuple<ServerKind, CaptureCase>> {};

TEST_P(CaptureTest, BehavesAsTheHostExpects) {
  const auto [kind, c] = GetParam();
  TempDir scratch("tap-capture");
  auto server = SoundServer::start(kind, c.options);
  if (HasFatalFailure()) return;
  if (c.prepare) c.prepare(*server, scratch);
  if (HasFatalFailure() || IsSkipped()) return;

  auto tap = startTap(server->clientEnvironment(), c.arguments, {.sigpipe = c.sigpipe});
  // Capturing, converted and written: a tenth of a second of audio has come out.
  ASSERT_TRUE(tap->waitForStderr("CAPTURING")) << tap->stderrBytes();
  ASSERT_TRUE(tap->waitForStdoutBytes(kOutputBytesPerSecond / 10)) << "no audio: " << tap->stderrBytes();

  CaseRun run{*server, *tap, scratch};
  c.act(run);
  if (IsSkipped()) return;
  const auto exit = tap->waitForExit();
  ASSERT_TRUE(exit.has_value()) << "the program did not end";
  EXPECT_EQ(exit->exited, !c.endedBySignal) << testing_support::describe(*exit);
  EXPECT_EQ(c.endedBySignal ? exit->signal : exit->status, c.status) << testing_support::describe(*exit);
  EXPECT_TRUE(isStartLinesThen(tap->stderrBytes(), c.addedLine)) << "stderr was:\n" << tap->stderrBytes();
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest,
                         testing::Combine(testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                                          testing::ValuesIn(kCases)),
                         ServerCaseName());

}  // namespace
}  // namespace pulse_test
