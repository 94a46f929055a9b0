// Stalls against real servers: the sound server stops for a moment, or the program itself is
// stopped (a host's debugger, a machine under memory pressure), while audio plays on two
// sinks. Each case starts its own server with "tapsink" (the default) and "othersink", and
// holds what the program writes to a plain recorder of each sink started before the audio:
// what the server lost is lost to that recorder too, so only what the program lost, moved
// or doubled counts against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/pulse/reference_recorder.h"
#include "tests/pulse/sound_server.h"
#include "tests/pulse/tap_run.h"
#include "tests/pulse/tone_measure.h"

namespace pulse_test {
namespace {

using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t evenSize(const ChildProcess& tap) { return tap.stdoutBytes().size() & ~std::size_t{1}; }

// --- what plays ----------------------------------------------------------------------------

// Each sink gets a long tone and short ticks, each at a frequency of its own, so that in the
// program's output (both sinks mixed) each is found by its frequency alone. Every frequency
// is a whole number of periods in a 5 ms window at 16 and at 48 kHz, so within a window they
// do not leak into one another however they are phased.
struct SinkSignal {
  const char* sink;
  double toneHz;
  double tickHz;
};
constexpr SinkSignal kTapSink{"tapsink", 1000.0, 2000.0};
constexpr SinkSignal kOtherSink{"othersink", 1600.0, 2400.0};

// Four of these can sound at once (two tones, two ticks): -14 dBFS each keeps the sum
// below full scale, where a clipped sum would read as a level change.
constexpr double kAmplitude = 0.2;
constexpr double kTickSeconds = 0.04;
constexpr double kFirstTickSeconds = 0.5;
constexpr double kTickSpacingSeconds = 1.0;

struct SignalFile {
  std::vector<double> ticks;  // where each tick begins, in seconds from the file's start
  double seconds = 0;
};

// Float stereo 48 kHz: `toneSeconds` of the tone from the start, and ticks every second from
// 0.5 s on until `lastTickAfterSeconds`. Written here rather than by sox: the ticks must sit
// at exact sample positions, which is what the spacing checks count on.
SignalFile writeSignalFile(const std::string& path, const SinkSignal& signal, double toneSeconds,
                           double lastTickAfterSeconds) {
  std::vector<double> ticks;
  for (double at = kFirstTickSeconds; at <= lastTickAfterSeconds + 1e-9; at += kTickSpacingSeconds) ticks.push_back(at);
  const double seconds = std::max(toneSeconds, ticks.empty() ? 0.0 : ticks.back() + kTickSeconds) + 0.2;
  const auto frames = static_cast<std::size_t>(seconds * kReferenceRateHz);
  std::vector<float> interleaved(frames * 2, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / kReferenceRateHz;
    double value = 0;
    if (t < toneSeconds) value += kAmplitude * std::sin(2 * std::numbers::pi * signal.toneHz * t);
    for (double at : ticks) {
      if (t >= at && t < at + kTickSeconds) {
        value += kAmplitude * std::sin(2 * std::numbers::pi * signal.tickHz * (t - at));
      }
    }
    interleaved[2 * i] = interleaved[2 * i + 1] = static_cast<float>(value);
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(interleaved.data()), std::streamsize(interleaved.size() * sizeof(float)));
  return {ticks, seconds};
}

// Waits for players that started at `started` to finish, reading the program's output all
// the while: a reader that stopped reading would be a stall of its own. `seconds` is how
// long they take: their files, and as long again as a stopped server held them up.
void waitOutPlayers(ChildProcess& tap, const std::vector<ChildProcess*>& players, Clock::time_point started,
                    double seconds) {
  const auto end = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  tap.waitUntil([&] { return Clock::now() >= end; });
  for (ChildProcess* player : players) ASSERT_TRUE(player->waitForExit().has_value()) << "a player did not finish";
}

// --- finding it again ------------------------------------------------------------------------

constexpr double kWindowSeconds = 0.005;

// Finds a sine at one frequency in 5 ms windows: its amplitude (full scale 1.0) in a window,
// by correlation with a sine and a cosine, computed once per frequency.
class SineWindow {
 public:
  SineWindow(double hz, double rateHz) : length_(static_cast<std::size_t>(kWindowSeconds * rateHz)) {
    for (std::size_t i = 0; i < length_; ++i) {
      const double phase = 2 * std::numbers::pi * hz * double(i) / rateHz;
      sin_.push_back(std::sin(phase));
      cos_.push_back(std::cos(phase));
    }
  }
  std::size_t length() const { return length_; }
  double amplitudeAt(const std::vector<std::int16_t>& samples, std::size_t from) const {
    double inPhase = 0, quadrature = 0;
    for (std::size_t i = 0; i < length_; ++i) {
      inPhase += double(samples[from + i]) * sin_[i];
      quadrature += double(samples[from + i]) * cos_[i];
    }
    return 2.0 * std::hypot(inPhase, quadrature) / double(length_) / 32768.0;
  }
  // True when the sine sounds in the window at `from` at half the played amplitude or more:
  // a window half covered by it still counts, one less than half covered does not, so a
  // tone's edges neither gain nor lose on average.
  bool soundsAt(const std::vector<std::int16_t>& samples, std::size_t from) const {
    return from + length_ <= samples.size() && amplitudeAt(samples, from) >= kAmplitude / 2;
  }

 private:
  std::size_t length_;
  std::vector<double> sin_, cos_;
};

// The windows step by 1 ms.
constexpr double kHopSeconds = 0.001;
// What the measuring itself may be off by, added where a figure is held to exactly one
// delivery step (which the program may be off by): the 1 ms hop at each edge of a tone and
// of a gap in it; a tick's onset, found to the sample, moves by a sample or so with the
// converter's phase. A program off by exactly one step must not fail by a hair.
constexpr double kMeasureMarginSeconds = 0.002;

// How long a sine at `hz` sounds within samples [from, to): the 5 ms windows it half fills,
// in steps of 1 ms. Silence anywhere in between (zeros written for a span the server lost,
// or the recorder simply having nothing) counts for neither.
double soundingSeconds(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, double hz,
                       double rateHz) {
  const SineWindow sine(hz, rateHz);
  const auto hop = static_cast<std::size_t>(kHopSeconds * rateHz);
  std::size_t sounding = 0;
  for (std::size_t at = from; at + sine.length() <= std::min(to, samples.size()); at += hop) {
    if (sine.soundsAt(samples, at)) ++sounding;
  }
  return double(sounding * hop) / rateHz;
}

// Where a sine at `hz` begins to sound after at least `quietSeconds` without it: the start
// of the first 5 ms window that it half fills, found in steps of 1 ms and then to the
// sample. The same rule in the output and in the reference, so its bias is the same in both.
std::vector<std::size_t> onsetsOf(const std::vector<std::int16_t>& samples, double hz, double rateHz,
                                  double quietSeconds = 0.2) {
  const SineWindow sine(hz, rateHz);
  const auto hop = static_cast<std::size_t>(kHopSeconds * rateHz);
  const auto quiet = static_cast<std::size_t>(quietSeconds * rateHz);
  std::vector<std::size_t> onsets;
  std::optional<std::size_t> lastSounding;
  for (std::size_t at = 0; at + sine.length() <= samples.size(); at += hop) {
    if (!sine.soundsAt(samples, at)) continue;
    if (!lastSounding || at - *lastSounding >= quiet) {
      std::size_t onset = at;
      while (onset > 0 && at - onset + 1 < hop && sine.soundsAt(samples, onset - 1)) --onset;
      onsets.push_back(onset);
    }
    lastSounding = at;
  }
  return onsets;
}

// True when both sinks' tones sound in the newest 10 ms the program wrote.
bool bothTonesSounding(const ChildProcess& tap) {
  const std::size_t bytes = evenSize(tap);
  const std::size_t tail = static_cast<std::size_t>(0.010 * kOutputBytesPerSecond);
  if (bytes < tail) return false;
  const auto newest = samplesOf(tap.stdoutBytes().substr(bytes - tail, tail));
  return SineWindow(kTapSink.toneHz, kOutputRateHz).soundsAt(newest, 0) &&
         SineWindow(kOtherSink.toneHz, kOutputRateHz).soundsAt(newest, 0);
}

// --- the sink's own clock --------------------------------------------------------------------

// A recording of tapsink that keeps the sink's clock while the pulse server stands still.
// On PipeWire only the pulse server stops: the graph, null sinks included, runs on and a
// native client (pw-record) goes on hearing it, while a parec, served by the stopped pulse
// server, loses the span. On PulseAudio the whole server stops, and when it resumes its null
// sink renders the missed span at once to catch up with the monotonic clock: the parec
// reference holds it all, and no recorder could do better.
class SinkClockRecorder {
 public:
  SinkClockRecorder(const SoundServer& server, const std::string& sink, std::string path) : path_(std::move(path)) {
    if (server.kind() != ServerKind::kPipeWire) return;
    recorder_ = ChildProcess::exec({"/usr/bin/pw-record", "--target", sink, "-P", "{ stream.capture.sink=true }",
                                    "--rate", "48000", "--channels", "2", "--format", "s16", path_},
                                   server.clientEnvironment());
    // The WAV header comes first; audio after it.
    const bool recording = recorder_->waitUntil([this] {
      struct stat file {};
      return ::stat(path_.c_str(), &file) == 0 && file.st_size > 4096;
    });
    EXPECT_TRUE(recording) << "pw-record on " << sink << " recorded nothing: " << recorder_->stderrBytes();
  }
  // Its left channel; empty on PulseAudio, where the parec reference is the sink's clock.
  std::vector<std::int16_t> stopAndRead() {
    if (!recorder_) return {};
    recorder_->sendSignal(SIGINT);
    EXPECT_TRUE(recorder_->waitForExit().has_value()) << "pw-record did not stop";
    std::ifstream file(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // What follows the WAV file's "data" chunk header, whatever chunks come before it.
    const std::size_t data = bytes.find("data", 12);
    EXPECT_NE(data, std::string::npos) << "pw-record wrote no WAV data chunk";
    if (data == std::string::npos) return {};
    const std::vector<std::int16_t> both = samplesOf(bytes, data + 8);
    std::vector<std::int16_t> left;
    for (std::size_t i = 0; i + 1 < both.size(); i += 2) left.push_back(both[i]);
    return left;
  }

 private:
  std::string path_;
  std::unique_ptr<ChildProcess> recorder_;
};

// --- the stall cases -------------------------------------------------------------------------

enum class Stall { kServerFrozen, kTapStopped };

struct StallCase {
  const char* name;
  Stall stall;
  int milliseconds;
  // tapsink's ticks must come out as far apart in samples as they sounded on the sink's
  // clock (a null sink's is the monotonic clock), within 20 ms, across the stall.
  bool checkTickSpacing;
};

void loadOtherSinkKeepingDefault(SoundServer& server) {
  server.loadNullSink("othersink");
  server.setDefaultSink("tapsink");
  ASSERT_TRUE(server.waitForDefaultSink("tapsink"));
}

// Per sink: the tone's sounding time and level in the output (from just before the players
// started) against its reference (48 kHz).
void expectToneKept(const std::vector<std::int16_t>& output, const std::vector<std::int16_t>& reference,
                    const SinkSignal& signal, ServerKind kind, const StallCase& c, std::size_t outputTicksFrom,
                    std::size_t referenceTicksFrom, std::ostream& figures) {
  const double step = deliveryStepSeconds(kind);
  // Only up to the ticks after the tone: they sound at another frequency, but the bound
  // keeps a stray window of them from counting.
  const double out = soundingSeconds(output, 0, outputTicksFrom, signal.toneHz, kOutputRateHz);
  const double ref = soundingSeconds(reference, 0, referenceTicksFrom, signal.toneHz, kReferenceRateHz);
  figures << " " << signal.sink << " " << (ref - out) * 1000 << " ms";
  EXPECT_NEAR(out, ref, step + kMeasureMarginSeconds)
      << signal.sink << "'s tone sounded " << out << " s in the output, " << ref << " s in its reference, across "
      << c.name;

  // The level on half a second well before the stall (which starts 0.8 s after both tones
  // were heard), where neither the server nor the program had anything to make up.
  const auto outOnsets = onsetsOf(output, signal.toneHz, kOutputRateHz);
  const auto refOnsets = onsetsOf(reference, signal.toneHz, kReferenceRateHz);
  ASSERT_FALSE(outOnsets.empty()) << signal.sink << "'s tone is not in the output";
  ASSERT_FALSE(refOnsets.empty()) << signal.sink << "'s tone is not in its reference";
  auto levelAfterOnset = [&](const std::vector<std::int16_t>& samples, std::size_t onset, double rateHz) {
    return toneLevelDbfs(samples, onset + std::size_t(0.1 * rateHz), onset + std::size_t(0.6 * rateHz), signal.toneHz,
                         rateHz);
  };
  const double outLevel = levelAfterOnset(output, outOnsets.front(), kOutputRateHz);
  const double refLevel = levelAfterOnset(reference, refOnsets.front(), kReferenceRateHz);
  figures << " (level " << std::setprecision(3) << outLevel - refLevel << std::setprecision(1) << " dB off)";
  EXPECT_NEAR(outLevel, refLevel, 0.1) << signal.sink << "'s tone, " << c.name;
}

// Plays a tone with ticks on each sink, stalls in the middle of the tones, and holds the
// output to a reference of each sink: every tone sounds as long as its reference heard it
// and at its level, and the ticks after it keep the two sinks as they were lined up before.
void expectStallBridged(SoundServer& server, ChildProcess& tap, const TempDir& scratch, const StallCase& c) {
  const double stallSeconds = c.milliseconds / 1000.0;
  // The stall begins about a second into the tones; they go on a second and more after it.
  const double toneSeconds = stallSeconds + 2.0;
  // The last tick comes after half a second of silence at least: the figures show whether a
  // sink that fell out of line came back into it once a silence let it.
  const double lastTickAfter = toneSeconds + 1.6;
  const std::string tapFile = scratch.path() + "/tapsink.f32", otherFile = scratch.path() + "/othersink.f32";
  const SignalFile played = writeSignalFile(tapFile, kTapSink, toneSeconds, lastTickAfter);
  const auto& ticks = played.ticks;
  writeSignalFile(otherFile, kOtherSink, toneSeconds, lastTickAfter);

  ReferenceRecorder tapReference(server, "tapsink", scratch.path() + "/tapsink.s16");
  ReferenceRecorder otherReference(server, "othersink", scratch.path() + "/othersink.s16");
  std::optional<SinkClockRecorder> sinkClock;
  if (c.checkTickSpacing) sinkClock.emplace(server, "tapsink", scratch.path() + "/tapsink-clock.wav");
  if (testing::Test::HasFailure()) return;
  const std::size_t from = evenSize(tap);
  const auto playing = Clock::now();
  auto tapPlayer = server.play("tapsink", tapFile);
  auto otherPlayer = server.play("othersink", otherFile);
  ASSERT_TRUE(tap.waitUntil([&] { return bothTonesSounding(tap); })) << "the two tones were never heard together";
  // Time passing is the scenario here: well into the tones before the stall.
  tap.waitUntil([] { return false; }, milliseconds(800));

  // Where the stall began in the players' files, at the latest: they started after `playing`.
  const double stallBeganInFile = millisecondsSince(playing) / 1000;
  if (c.stall == Stall::kServerFrozen) {
    server.freeze();
    tap.waitUntil([] { return false; }, milliseconds(c.milliseconds));
    server.thaw();
  } else {
    tap.sendSignal(SIGSTOP);
    tap.waitUntil([] { return false; }, milliseconds(c.milliseconds));
    tap.sendSignal(SIGCONT);
  }
  // A stopped server holds the players up as long as it stands still.
  waitOutPlayers(tap, {tapPlayer.get(), otherPlayer.get()}, playing,
                 played.seconds + (c.stall == Stall::kServerFrozen ? stallSeconds : 0.0));
  if (testing::Test::HasFatalFailure()) return;
  // The players end once the server has played their last tick; the output may take a
  // little longer (both sinks' paths, a backlog going out): until both sinks' last ticks
  // are in it, looked for every 200 ms, or 3 s. What has not come by then counts as lost.
  auto lookedAt = Clock::now();
  tap.waitUntil(
      [&] {
        if (millisecondsSince(lookedAt) < 200) return false;
        lookedAt = Clock::now();
        const std::vector<std::int16_t> sofar = samplesOf(tap.stdoutBytes().substr(0, evenSize(tap)), from);
        return onsetsOf(sofar, kTapSink.tickHz, kOutputRateHz).size() >= ticks.size() &&
               onsetsOf(sofar, kOtherSink.tickHz, kOutputRateHz).size() >= ticks.size();
      },
      milliseconds(3000));
  ASSERT_TRUE(tap.waitForStdoutBytes(evenSize(tap) + kOutputBytesPerSecond / 5)) << "audio stopped flowing";

  const std::vector<std::int16_t> output = samplesOf(tap.stdoutBytes().substr(0, evenSize(tap)), from);
  const std::vector<std::int16_t> tapHeard = tapReference.stopAndRead(), otherHeard = otherReference.stopAndRead();

  // The ticks, in the output and in each reference.
  struct TickTimes {
    std::vector<std::size_t> output, reference;
  };
  auto ticksOf = [&](const SinkSignal& signal, const std::vector<std::int16_t>& reference) {
    return TickTimes{onsetsOf(output, signal.tickHz, kOutputRateHz),
                     onsetsOf(reference, signal.tickHz, kReferenceRateHz)};
  };
  const TickTimes tapTicks = ticksOf(kTapSink, tapHeard), otherTicks = ticksOf(kOtherSink, otherHeard);
  bool everyTick = true;
  for (const auto* t : {&tapTicks, &otherTicks}) {
    const char* sink = t == &tapTicks ? "tapsink" : "othersink";
    EXPECT_EQ(t->reference.size(), ticks.size()) << sink << "'s reference did not hear every tick";
    EXPECT_EQ(t->output.size(), ticks.size()) << sink << "'s ticks in the output: lost or doubled across " << c.name;
    everyTick = everyTick && t->reference.size() == ticks.size() && t->output.size() == ticks.size();
  }
  // The tones are measured up to a little before their sink's last tick, or throughout
  // when a tick went missing (the ticks sound at other frequencies: the bound only keeps a
  // stray window of them out).
  auto beforeLastTick = [&](const std::vector<std::size_t>& onsets, double rateHz) {
    return everyTick ? onsets.back() - static_cast<std::size_t>(0.3 * rateHz) : std::size_t(-1);
  };

  std::ostringstream figures;
  figures << std::fixed << std::setprecision(1) << "[ figures  ] " << serverName(server.kind()) << ": " << c.name
          << ": tone time lost against parec:";
  expectToneKept(output, tapHeard, kTapSink, server.kind(), c, beforeLastTick(tapTicks.output, kOutputRateHz),
                 beforeLastTick(tapTicks.reference, kReferenceRateHz), figures);
  figures << ",";
  expectToneKept(output, otherHeard, kOtherSink, server.kind(), c, beforeLastTick(otherTicks.output, kOutputRateHz),
                 beforeLastTick(otherTicks.reference, kReferenceRateHz), figures);
  if (!everyTick) {
    std::cout << figures.str() << "; ticks found in the output: tapsink " << tapTicks.output.size() << ", othersink "
              << otherTicks.output.size() << " of " << ticks.size() << "\n";
    return;
  }

  // The first ticks sound before the stall. Every pair that sounds after it must find the
  // two sinks lined up as the first pair did, within a delivery step: othersink may have
  // moved against tapsink only as far as it moved in the references, which is where the
  // server itself may have lost more of one sink than of the other.
  auto seconds = [](std::size_t a, std::size_t b, double rateHz) { return (double(b) - double(a)) / rateHz; };
  auto moved = [&](const std::vector<std::size_t>& tapOnes, const std::vector<std::size_t>& otherOnes, std::size_t i,
                   double rateHz) {
    return seconds(otherOnes.front(), otherOnes[i], rateHz) - seconds(tapOnes.front(), tapOnes[i], rateHz);
  };
  figures << "; othersink against tapsink, tick by tick:";
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    const double outputMoved = moved(tapTicks.output, otherTicks.output, i, kOutputRateHz);
    const double referenceMoved = moved(tapTicks.reference, otherTicks.reference, i, kReferenceRateHz);
    const bool afterTheStall = ticks[i] > stallBeganInFile + stallSeconds + 0.2;
    figures << " " << outputMoved * 1000 << (afterTheStall ? "" : "*");
    if (afterTheStall) {
      EXPECT_NEAR(outputMoved, referenceMoved, deliveryStepSeconds(server.kind()) + kMeasureMarginSeconds)
          << "tick " << i << ": the two sinks were no longer lined up after " << c.name
          << " (parec: " << referenceMoved * 1000 << " ms)";
    }
  }
  figures << " ms (* before the stall's end)";

  if (c.checkTickSpacing) {
    const std::vector<std::int16_t> clockRecording = sinkClock->stopAndRead();
    const std::vector<std::size_t> clockTicks =
        clockRecording.empty() ? tapTicks.reference : onsetsOf(clockRecording, kTapSink.tickHz, kReferenceRateHz);
    ASSERT_EQ(clockTicks.size(), ticks.size()) << "the sink's clock recording did not hear every tick";
    double worst = 0;
    figures << "; tapsink's ticks apart on its clock";
    for (std::size_t i = 1; i < ticks.size(); ++i) {
      // A recorder can only lose audio (pw-record skips a graph cycle now and then on a
      // loaded machine), and a player can only fall behind its file, never run ahead: the
      // longer of the two spacings is the nearer to what the sink really played.
      const double sounded =
          std::max(seconds(clockTicks[i - 1], clockTicks[i], kReferenceRateHz), ticks[i] - ticks[i - 1]);
      const double spacing = seconds(tapTicks.output[i - 1], tapTicks.output[i], kOutputRateHz);
      figures << " " << sounded * 1000;
      if (std::abs(spacing - sounded) > std::abs(worst)) worst = spacing - sounded;
      EXPECT_NEAR(spacing, sounded, 0.020) << "tapsink's ticks " << i - 1 << " and " << i << " across " << c.name;
    }
    figures << " ms, in the output off by up to " << worst * 1000 << " ms";
  }
  std::cout << figures.str() << "\n";
}

const StallCase kStallCases[] = {
    {"ServerStall100ms", Stall::kServerFrozen, 100, false},
    {"ServerStall300ms", Stall::kServerFrozen, 300, false},
    {"ServerStall1s", Stall::kServerFrozen, 1000, true},
    {"TapPause1s", Stall::kTapStopped, 1000, true},
    {"TapPause3s", Stall::kTapStopped, 3000, true},
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

// Started as the capture cases start it: capturing, converted and written.
std::unique_ptr<ChildProcess> startCapturing(const SoundServer& server) {
  auto tap = startTap(server.clientEnvironment());
  EXPECT_TRUE(tap->waitForStderr("CAPTURING")) << tap->stderrBytes();
  EXPECT_TRUE(tap->waitForStdoutBytes(kOutputBytesPerSecond / 10)) << "no audio: " << tap->stderrBytes();
  return tap;
}

// Ended by SIGTERM with status 0 and nothing on stderr but the two start lines.
void expectCleanEnd(ChildProcess& tap) {
  const auto exit = tap.waitForExit();
  ASSERT_TRUE(exit.has_value()) << "the program did not end";
  EXPECT_TRUE(exit->exited && exit->status == 0) << testing_support::describe(*exit);
  EXPECT_TRUE(isStartLinesThen(tap.stderrBytes())) << "stderr was:\n" << tap.stderrBytes();
}

class StallTest : public testing::TestWithParam<std::tuple<ServerKind, StallCase>> {};

TEST_P(StallTest, BothSinksHeardAcross) {
  const auto [kind, c] = GetParam();
  TempDir scratch("tap-stall");
  auto server = SoundServer::start(kind, {});
  if (HasFatalFailure()) return;
  loadOtherSinkKeepingDefault(*server);
  if (HasFatalFailure()) return;
  auto tap = startCapturing(*server);
  if (HasFailure()) return;
  expectStallBridged(*server, *tap, scratch, c);
  tap->sendSignal(SIGTERM);
  expectCleanEnd(*tap);
}

INSTANTIATE_TEST_SUITE_P(Servers, StallTest,
                         testing::Combine(testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                                          testing::ValuesIn(kStallCases)),
                         ServerCaseName());

// --- the timeline from the start ------------------------------------------------------------

// The least of (time since `since`) - (audio written since then) over half a second. Audio
// comes a fragment at a time, so the lag read at one moment swings by a fragment; read just
// after one arrives, it is what the path itself holds back.
double leastLagMs(ChildProcess& tap, Clock::time_point since, std::size_t bytesAtSince) {
  auto lagMs = [&] {
    const double writtenMs = double(evenSize(tap) - bytesAtSince) * 1000.0 / double(kOutputBytesPerSecond);
    return millisecondsSince(since) - writtenMs;
  };
  double least = lagMs();
  const auto from = Clock::now();
  tap.waitUntil(
      [&] {
        least = std::min(least, lagMs());
        return millisecondsSince(from) >= 500.0;
      },
      milliseconds(2000));
  return least;
}

class TimelineTest : public testing::TestWithParam<ServerKind> {};

// From its first sample on, the output keeps the monotonic clock: three ticks played 1 s
// apart come out 1 s of samples apart, and once they have, the samples written since
// CAPTURING match the time since then. On a sink that may rewind (PulseAudio's default for
// a null sink, and what real hardware does) the monitor's first fragment can come late.
TEST_P(TimelineTest, FromTheStartOnARewindingSink) {
  const ServerKind kind = GetParam();
  if (kind == ServerKind::kPipeWire) {
    GTEST_SKIP() << "PipeWire's null sink never rewinds: there is no such start to check";
  }
  TempDir scratch("tap-timeline");
  auto server = SoundServer::start(kind, {.withSink = false});
  if (HasFatalFailure()) return;
  // The harness loads its sinks with norewinds=1; this one keeps PulseAudio's default.
  server->pactl(
      {"load-module", "module-null-sink", "sink_name=tapsink", "rate=48000", "channels=2", "format=float32le"});
  loadOtherSinkKeepingDefault(*server);
  if (HasFatalFailure()) return;

  auto tap = startTap(server->clientEnvironment());
  ASSERT_TRUE(tap->waitForStderr("CAPTURING")) << tap->stderrBytes();
  const auto capturing = Clock::now();
  ASSERT_TRUE(tap->waitForStdoutBytes(2)) << "no audio";
  const double firstAudioMs = millisecondsSince(capturing);
  const std::string file = scratch.path() + "/ticks.f32";
  // Three ticks at 0.5, 1.5 and 2.5 s of one player's file: 1 s apart on the null sink's
  // clock, which is the monotonic clock, as long as the server keeps running.
  const SignalFile played = writeSignalFile(file, kTapSink, 0.0, 2.5);
  const auto& ticks = played.ticks;
  ReferenceRecorder reference(*server, "tapsink", scratch.path() + "/tapsink.s16");
  if (HasFailure()) return;
  const auto playing = Clock::now();
  auto player = server->play("tapsink", file);
  waitOutPlayers(*tap, {player.get()}, playing, played.seconds);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tap->waitForStdoutBytes(evenSize(*tap) + kOutputBytesPerSecond / 4)) << "audio stopped flowing";
  const double lagMs = leastLagMs(*tap, capturing, 0);

  const auto outputTicks =
      onsetsOf(samplesOf(tap->stdoutBytes().substr(0, evenSize(*tap))), kTapSink.tickHz, kOutputRateHz);
  const auto referenceTicks = onsetsOf(reference.stopAndRead(), kTapSink.tickHz, kReferenceRateHz);
  ASSERT_EQ(referenceTicks.size(), ticks.size()) << "the reference did not hear every tick";
  ASSERT_EQ(outputTicks.size(), ticks.size()) << "ticks lost or doubled in the output";
  std::ostringstream figures;
  figures << std::fixed << std::setprecision(1) << "[ figures  ] " << serverName(kind) << ": ticks 1 s apart came out";
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    const double spacing = double(outputTicks[i] - outputTicks[i - 1]) / kOutputRateHz;
    const double referenceSpacing = double(referenceTicks[i] - referenceTicks[i - 1]) / kReferenceRateHz;
    figures << " " << spacing * 1000 << " ms (parec " << referenceSpacing * 1000 << " ms)";
    EXPECT_NEAR(spacing, ticks[i] - ticks[i - 1], 0.020) << "ticks " << i - 1 << " and " << i;
  }
  figures << " apart; the first audio came " << firstAudioMs << " ms after CAPTURING; at the end the output lagged "
          << lagMs << " ms behind the time since CAPTURING";
  std::cout << figures.str() << "\n";
  // The path's own delay, read just after a fragment, is a few ms; a fragment more is the
  // most it can hold back. Anything beyond that and 40 ms went missing at the start; less
  // than -40 ms is audio from before CAPTURING or samples the program made up.
  const double toleranceMs = 40.0 + deliveryStepSeconds(kind) * 1000;
  EXPECT_LE(lagMs, toleranceMs) << "the output is short of the time since CAPTURING";
  EXPECT_GE(lagMs, -40.0) << "more samples than time since CAPTURING";
  tap->sendSignal(SIGTERM);
  expectCleanEnd(*tap);
}

INSTANTIATE_TEST_SUITE_P(Servers, TimelineTest, testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         [](const testing::TestParamInfo<ServerKind>& param) { return serverName(param.param); });

}  // namespace
}  // namespace pulse_test
