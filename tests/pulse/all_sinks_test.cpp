// Every sink heard, each once: audio played to output devices other than the default, on
// desktops with several sinks, virtual ones and chains among them. Each case starts its own
// server and the shipped program, plays into some sink, and checks what came out, the exit
// on SIGTERM and that stderr holds the start lines and nothing else.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <iostream>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/pulse/reference_recorder.h"
#include "tests/pulse/sink_churn.h"
#include "tests/pulse/sound_server.h"
#include "tests/pulse/tap_run.h"
#include "tests/pulse/tone_measure.h"

namespace pulse_test {
namespace {

using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SinksRun {
  SoundServer& server;
  ChildProcess& tap;
  const TempDir& scratch;
};

std::size_t evenSize(const ChildProcess& tap) { return tap.stdoutBytes().size() & ~std::size_t{1}; }

// Plays a 1 s, 1 kHz tone at -6 dBFS into `sink` and checks it arrives once, whole, at its
// level: a second copy at any delay would lengthen it or change its level, and a sink whose
// stream woke too late would cut its start. Its length is held to a plain recorder of the
// sink started first, unless that recorder would wake a sink the case wants asleep.
enum class Reference { kRecorded, kNone };
void expectToneOnceFrom(SinksRun& run, const std::string& sink, Reference withReference = Reference::kRecorded) {
  const std::string tone = run.scratch.path() + "/tone.f32";
  makeToneFile(tone, 1000, -6, 1.0);
  std::optional<ReferenceRecorder> reference;
  if (withReference == Reference::kRecorded) reference.emplace(run.server, sink, run.scratch.path() + "/reference.s16");
  if (testing::Test::HasFailure()) return;
  const std::size_t from = evenSize(run.tap);
  auto player = run.server.play(sink, tone);
  ASSERT_TRUE(player->waitForExit().has_value());
  // Half a second after it: any echo is in by then.
  const auto [m, ended] = waitForWholeTone(run.tap, from, 0.5);
  ASSERT_TRUE(m.has_value()) << "the tone on " << sink << " never arrived; the server's view:\n"
                             << run.server.pactl({"list", "short", "source-outputs"});
  ASSERT_TRUE(ended) << "audio stopped flowing";
  double expectedSeconds = 1.0;
  if (reference) {
    const auto heard = measureReference(reference->stopAndRead());
    ASSERT_TRUE(heard.has_value()) << "the reference recorder heard no tone";
    expectedSeconds = heard->reference.lengthSeconds;
  }
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": tone on " << sink << ": " << m->frequencyHz
            << " Hz, " << m->levelDbfs << " dBFS, " << m->lengthSeconds << " s (reference " << expectedSeconds
            << " s)\n";
  const double step = deliveryStepSeconds(run.server.kind());
  EXPECT_NEAR(m->frequencyHz, 1000.0, 2.0);
  EXPECT_NEAR(m->levelDbfs, -6.02, 0.1);
  EXPECT_LE(m->lengthSeconds, expectedSeconds + step) << "a second copy";
  EXPECT_GE(m->lengthSeconds, expectedSeconds - step) << "a cut";
  EXPECT_FALSE(m->hasGap) << "a dropout inside the tone";
}

// PipeWire's pulse server holds a record stream back while anything else waits to go to the
// same client: two of our streams on one connection could starve each other. Called while
// two sinks play, so that both are recorded.
void expectEachRecordStreamOnItsOwnConnection(SinksRun& run) {
  std::vector<std::string> clients;
  const auto readClients = [&] {
    clients.clear();
    std::istringstream lines(run.server.pactl({"list", "short", "source-outputs"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string index, source, client;
      fields >> index >> source >> client;
      clients.push_back(client);
    }
    return clients.size() >= 2;
  };
  ASSERT_TRUE(run.tap.waitUntil(readClients)) << "both sinks should be recorded";
  const std::set<std::string> distinct(clients.begin(), clients.end());
  EXPECT_EQ(distinct.size(), clients.size()) << "two record streams share a connection:\n"
                                             << run.server.pactl({"list", "short", "source-outputs"});
}

void expectTwoTonesEachAtItsLevel(SinksRun& run) {
  const std::string low = run.scratch.path() + "/low.f32", high = run.scratch.path() + "/high.f32";
  makeToneFile(low, 700, -12, 3.0);
  makeToneFile(high, 1700, -12, 3.0);
  const std::size_t from = evenSize(run.tap);
  auto first = run.server.play("tapsink", low);
  auto second = run.server.play("othersink", high);
  expectEachRecordStreamOnItsOwnConnection(run);
  ASSERT_TRUE(first->waitForExit().has_value() && second->waitForExit().has_value());
  // Both sound for a while: measure one second where both have long been playing.
  const auto both = [&](const std::vector<std::int16_t>& samples, std::size_t at) {
    return toneLevelDbfs(samples, at, at + 16000, 700) > -20 && toneLevelDbfs(samples, at, at + 16000, 1700) > -20;
  };
  std::optional<std::size_t> start;
  run.tap.waitUntil([&] {
    const std::vector<std::int16_t> samples = samplesOf(run.tap.stdoutBytes(), from);
    for (std::size_t at = 0; at + 16000 * 3 / 2 <= samples.size() && !start; at += 800) {
      if (both(samples, at)) start = at + 4000;  // a quarter second into the overlap
    }
    return start && samples.size() >= *start + 16000;
  });
  ASSERT_TRUE(start.has_value()) << "the two tones were never heard together";
  const std::vector<std::int16_t> samples = samplesOf(run.tap.stdoutBytes(), from);
  // Each tone's level is the median of its level in twenty 50 ms windows: what the mix
  // gives it, untouched by a dropout of the server's own (an overloaded graph skips a cycle
  // on every sink at once, and the plain one-second level then read up to 0.4 dB low).
  const auto medianLevel = [&samples, at = *start](double hz) {
    std::vector<double> levels;
    for (std::size_t window = at; window + 800 <= at + 16000; window += 800) {
      levels.push_back(toneLevelDbfs(samples, window, window + 800, hz));
    }
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
  };
  const double lowDb = medianLevel(700);
  const double highDb = medianLevel(1700);
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": 700 Hz on tapsink " << lowDb
            << " dBFS, 1700 Hz on othersink " << highDb << " dBFS\n";
  EXPECT_NEAR(lowDb, -12.04, 0.2);
  EXPECT_NEAR(highDb, -12.04, 0.2);
}

// A player moved from one sink to another in the middle of its tone: heard on both sides.
void expectToneAcrossAMove(SinksRun& run) {
  const std::string tone = run.scratch.path() + "/long.f32";
  makeToneFile(tone, 1000, -6, 3.0);
  const std::size_t from = evenSize(run.tap);
  auto player = run.server.play("othersink", tone);
  ASSERT_TRUE(run.tap.waitUntil([&] { return firstLoudWindow(samplesOf(run.tap.stdoutBytes(), from), 0.25).has_value(); }))
      << "the tone on othersink never arrived";
  std::istringstream inputs(run.server.pactl({"list", "short", "sink-inputs"}));
  std::string index;
  inputs >> index;
  run.server.pactl({"move-sink-input", index, "tapsink"});
  ASSERT_TRUE(player->waitForExit().has_value());
  const auto [m, ended] = waitForWholeTone(run.tap, from, 0.5);
  ASSERT_TRUE(m.has_value() && ended) << "the tone stopped at the move";
  const double dropout = longestDropoutSeconds(samplesOf(run.tap.stdoutBytes(), from), *m);
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": tone across the move " << m->lengthSeconds
            << " s long, longest dropout " << dropout * 1000 << " ms\n";
  EXPECT_GE(m->lengthSeconds, 3.0 - 0.2) << "the tone was not heard on both sides of the move";
  EXPECT_LE(m->lengthSeconds, 3.2) << "the tone was heard twice around the move";
  EXPECT_LE(dropout, 0.1) << "more than a short gap at the move";
}

// A sink nobody plays to suspends while the program runs (PulseAudio's suspend-on-idle,
// PipeWire's session manager); the pacer's device does not.
void expectIdleSinkSuspends(SinksRun& run) {
  const auto stateOf = [&](const std::string& name) {
    std::istringstream lines(run.server.pactl({"list", "short", "sinks"}));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("\t" + name + "\t") != std::string::npos) return line.substr(line.rfind('\t') + 1);
    }
    return std::string("absent");
  };
  const auto started = Clock::now();
  const bool suspended = run.tap.waitUntil([&] { return stateOf("othersink") == "SUSPENDED"; });
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": othersink suspended after "
            << std::chrono::duration<double>(Clock::now() - started).count() << " s\n";
  EXPECT_TRUE(suspended) << run.server.pactl({"list", "short", "sinks"});
  // PulseAudio calls a sink that only a monitor stream listens to IDLE, PipeWire RUNNING.
  EXPECT_NE(stateOf("tapsink"), "SUSPENDED") << "the pacer's device must stay awake";
  // And it is still heard once something plays to it (a recorder beside it would wake it).
  expectToneOnceFrom(run, "othersink", Reference::kNone);
}

// A storm of device events: a sink added and removed every 20 ms, for the whole of a 15 s
// tone on othersink (997 Hz: see capture_test.cpp). Every event makes the program look at
// the devices again; the tone must come through as whole as a plain recorder of othersink
// hears it.
void expectToneThroughAStorm(SinksRun& run) {
  const std::string tone = run.scratch.path() + "/storm-tone.f32";
  makeToneFile(tone, 997, -6, 15.0);
  ReferenceRecorder reference(run.server, "othersink", run.scratch.path() + "/reference.s16");
  if (testing::Test::HasFailure()) return;
  const std::size_t from = evenSize(run.tap);
  int cycles = 0;
  {
    SinkChurn churn(run.server.socketPath(), milliseconds(20));
    auto player = run.server.play("othersink", tone);
    // The program's output is read meanwhile (a wait on the player alone would leave it
    // unread for longer than the program keeps): the tone's length of it, and a second.
    ASSERT_TRUE(run.tap.waitForStdoutBytes(from + 16 * kOutputBytesPerSecond, milliseconds(30000)))
        << "audio stopped flowing in the storm";
    ASSERT_TRUE(player->waitForExit().has_value());
    cycles = churn.cycles();
    EXPECT_FALSE(churn.failed()) << "the server refused a sink";
  }
  const auto [m, ended] = waitForWholeTone(run.tap, from, 0.5);
  ASSERT_TRUE(m.has_value() && ended) << "the tone stopped in the storm";
  const auto heard = measureReference(reference.stopAndRead());
  ASSERT_TRUE(heard.has_value()) << "the reference recorder heard no tone";
  const double dropout = longestDropoutSeconds(samplesOf(run.tap.stdoutBytes(), from), *m);
  std::cout << "[ figures  ] " << serverName(run.server.kind()) << ": " << cycles << " sinks added and removed; tone "
            << m->lengthSeconds << " s (reference " << heard->reference.lengthSeconds << " s), longest dropout "
            << dropout * 1000 << " ms (reference " << heard->referenceDropoutSeconds * 1000 << " ms)\n";
  const double step = deliveryStepSeconds(run.server.kind());
  EXPECT_GT(cycles, 200) << "the storm was not a storm";
  EXPECT_NEAR(m->lengthSeconds, heard->reference.lengthSeconds, step);
  EXPECT_LE(dropout, heard->referenceDropoutSeconds + step) << "audio lost in the storm";
  EXPECT_NEAR(m->levelDbfs, -6.02, 0.5);
}

struct SinksCase {
  const char* name;
  ServerOptions options;
  std::function<void(SoundServer&)> prepare;  // before the program starts
  std::function<void(SinksRun&)> act;
};

void addOtherSink(SoundServer& server) {
  server.loadNullSink("othersink");
  server.setDefaultSink("tapsink");
  ASSERT_TRUE(server.waitForDefaultSink("tapsink"));
}

const SinksCase kCases[] = {
    {"ToneOnANonDefaultSink", {}, addOtherSink, [](SinksRun& run) { expectToneOnceFrom(run, "othersink"); }},
    {"TwoTonesOnTwoSinks", {}, addOtherSink, expectTwoTonesEachAtItsLevel},
    {"RemapSinkHeardOnce", {},
     [](SoundServer& server) {
       server.pactl({"load-module", "module-remap-sink", "sink_name=remapped", "master=tapsink"});
     },
     [](SinksRun& run) { expectToneOnceFrom(run, "remapped"); }},
    {"LoopbackHeardOnce", {},
     [](SoundServer& server) {
       addOtherSink(server);
       server.pactl({"load-module", "module-loopback", "source=othersink.monitor", "sink=tapsink"});
     },
     [](SinksRun& run) { expectToneOnceFrom(run, "othersink"); }},
    {"SinkAddedAfterStart", {}, nullptr,
     [](SinksRun& run) {
       run.server.loadNullSink("latesink");
       expectToneOnceFrom(run, "latesink");
     }},
    {"PlayerMovedBetweenSinks", {}, addOtherSink, expectToneAcrossAMove},
    {"IdleSinkSuspends", {.withSuspendOnIdle = true}, addOtherSink, expectIdleSinkSuspends},
    {"ToneThroughADeviceStorm", {}, addOtherSink, expectToneThroughAStorm},
};

void PrintTo(const SinksCase& c, std::ostream* out) { *out << c.name; }

class AllSinksTest : public testing::TestWithParam<std::tuple<ServerKind, SinksCase>> {};

TEST_P(AllSinksTest, HearsEverySinkOnce) {
  const auto [kind, c] = GetParam();
  TempDir scratch("tap-sinks");
  auto server = SoundServer::start(kind, c.options);
  if (HasFatalFailure()) return;
  if (c.prepare) c.prepare(*server);
  if (HasFatalFailure()) return;

  auto tap = startTap(server->clientEnvironment());
  ASSERT_TRUE(tap->waitForStderr("CAPTURING")) << tap->stderrBytes();
  ASSERT_TRUE(tap->waitForStdoutBytes(kOutputBytesPerSecond / 10)) << "no audio: " << tap->stderrBytes();
  SinksRun run{*server, *tap, scratch};
  c.act(run);
  tap->sendSignal(SIGTERM);
  const auto exit = tap->waitForExit();
  ASSERT_TRUE(exit.has_value()) << "the program did not end";
  EXPECT_TRUE(exit->exited && exit->status == 0) << testing_support::describe(*exit);
  EXPECT_TRUE(isStartLinesThen(tap->stderrBytes())) << "stderr was:\n" << tap->stderrBytes();
}

INSTANTIATE_TEST_SUITE_P(Servers, AllSinksTest,
                         testing::Combine(testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                                          testing::ValuesIn(kCases)),
                         ServerCaseName());

}  // namespace
}  // namespace pulse_test
