// The example host in examples/node-host, run as a user runs it (node, its script, the
// built program) against a private server: what it saves, what its meter shows, and how it
// rides out a sound server that dies. Node is required: without it the case fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>

#include "tests/pulse/sound_server.h"
#include "tests/pulse/tap_run.h"
#include "tests/pulse/tone_measure.h"

namespace pulse_test {
namespace {

using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Three back-offs of the host (1 + 2 + 4 s) and the starts between them, on a loaded machine.
constexpr milliseconds kRestartDeadline{40000};

std::string nodeExecutable() {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/node";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string hostScript() {
  return (std::filesystem::path(__FILE__).parent_path() / "../../examples/node-host/host.js").lexically_normal();
}

std::unique_ptr<ChildProcess> startHost(const SoundServer& server, const std::string& wavPath) {
  const std::string node = nodeExecutable();
  EXPECT_FALSE(node.empty()) << "no node on PATH; scripts/install-deps.sh installs nodejs";
  EXPECT_TRUE(std::filesystem::exists(hostScript())) << hostScript();
  if (node.empty()) return nullptr;
  std::vector<std::string> environment = server.clientEnvironment();
  // The host passes its environment on to the program: sanitizer settings reach it so.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return ChildProcess::exec({node, hostScript(), "--tap", tapExecutable(), "--out", wavPath}, environment);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t countLines(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (const std::string& each : linesOf(text)) count += each == line ? 1 : 0;
  return count;
}

// The meter's readings in order, in dBFS: -inf for digital silence, NaN while no audio came.
std::vector<double> meterReadings(const std::string& hostStdout) {
  std::vector<double> readings;
  for (const std::string& line : linesOf(hostStdout)) {
    if (line.rfind("meter ", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::string level;
    fields >> level;
    if (level == "--.-") {
      readings.push_back(std::numeric_limits<double>::quiet_NaN());
    } else if (level == "-inf") {
      readings.push_back(-std::numeric_limits<double>::infinity());
    } else {
      readings.push_back(std::stod(level));
    }
  }
  return readings;
}

// True once the meter has shown `levelDb` (within 0.3 dB) and then a quiet reading after it:
// the whole tone, and the silence after it, have reached the host.
bool meterShowedToneThenQuiet(const ChildProcess& host, double levelDb) {
  const std::vector<double> readings = meterReadings(host.stdoutBytes());
  bool heard = false;
  for (double reading : readings) {
    if (std::abs(reading - levelDb) <= 0.3) heard = true;
    if (heard && reading < -40) return true;
  }
  return false;
}

std::size_t readingsNear(const ChildProcess& host, double levelDb, double tolerance) {
  std::size_t count = 0;
  for (double reading : meterReadings(host.stdoutBytes())) count += std::abs(reading - levelDb) <= tolerance ? 1 : 0;
  return count;
}

bool sawLine(ChildProcess& host, const std::string& line, std::size_t times = 1,
             milliseconds timeout = testing_support::kDeadline) {
  return host.waitUntil([&] { return countLines(host.stdoutBytes(), line) >= times; }, timeout);
}

const char* const kCapturing = "tap: CAPTURING";
const char* const kReady = "tap: READY in=48000.0Hz/2ch \u2192 out=16000Hz/1ch/s16le";

// Ctrl-C to the host; it must stop the program, save and say where.
void stopHost(ChildProcess& host, const std::string& wavPath) {
  host.sendSignal(SIGINT);
  const auto exit = host.waitForExit();
  ASSERT_TRUE(exit.has_value()) << "the host did not end after SIGINT:\n" << host.stdoutBytes();
  EXPECT_TRUE(exit->exited && exit->status == 0) << describe(*exit) << "\n" << host.stdoutBytes() << host.stderrBytes();
  const std::vector<std::string> lines = linesOf(host.stdoutBytes());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("host: saved ", 0), 0u) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" s of 16 kHz mono audio to " + wavPath)) << lines.back();
  EXPECT_EQ(host.stderrBytes(), "");
}

// The WAV's samples, after checking every field of its header against the format the
// tap writes (read here byte by byte, not through the host's code). A host that was killed
// had no chance to write its header a last time: `killed` lets the header's sizes lag the
// file by up to its rewrite interval (2 s of audio) and a chunk, and the samples are what a
// player plays, the ones the header counts.
std::vector<std::int16_t> readWav(const std::string& path, bool killed = false) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  auto u16 = [&](std::size_t at) { return u32(at) & 0xffffu; };
  auto dataBytes = static_cast<std::uint32_t>(bytes.size() - 44);
  if (killed) {
    constexpr std::uint32_t kRewriteLagBytes = 2 * 32000 + 32000 / 5;
    EXPECT_LE(u32(40), dataBytes) << "the header counts more audio than the file holds";
    EXPECT_GE(u32(40) + kRewriteLagBytes, dataBytes) << "the header lags the file by more than 2 s of audio";
    dataBytes = std::min(u32(40), dataBytes);
  }
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 36 + dataBytes);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);     // a plain PCM fmt chunk
  EXPECT_EQ(u16(20), 1u);      // integer PCM
  EXPECT_EQ(u16(22), 1u);      // mono
  EXPECT_EQ(u32(24), 16000u);  // Hz
  EXPECT_EQ(u32(28), 32000u);  // bytes per second
  EXPECT_EQ(u16(32), 2u);      // bytes per frame
  EXPECT_EQ(u16(34), 16u);     // bits per sample
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), dataBytes);
  EXPECT_EQ(dataBytes % 2, 0u);
  return samplesOf(bytes.substr(0, 44 + dataBytes), 44);
}

// The meter's clock on its last line, in seconds (0 before the first redraw).
double meterClockSeconds(const std::string& hostStdout) {
  double seconds = 0;
  for (const std::string& line : linesOf(hostStdout)) {
    if (line.rfind("meter ", 0) != 0) continue;
    const std::size_t bar = line.rfind("| ");
    if (bar == std::string::npos) continue;
    unsigned minutes = 0;
    double rest = 0;
    if (std::sscanf(line.c_str() + bar + 2, "%u:%lf", &minutes, &rest) == 2) seconds = minutes * 60 + rest;
  }
  return seconds;
}

void expectTone(const std::vector<std::int16_t>& samples, double hz, double levelDb, double seconds,
                const char* what) {
  const auto tone = measureTone(samples, 0.1);
  ASSERT_TRUE(tone.has_value()) << "no " << what << " in the WAV";
  std::cout << "[ figures  ] " << what << " in the WAV: " << tone->frequencyHz << " Hz, " << tone->levelDbfs
            << " dBFS, " << tone->lengthSeconds << " s\n";
  EXPECT_NEAR(tone->frequencyHz, hz, 2.0) << what;
  EXPECT_NEAR(tone->levelDbfs, levelDb, 0.1) << what;
  EXPECT_NEAR(tone->lengthSeconds, seconds, 0.02) << what;
  EXPECT_FALSE(tone->hasGap) << "a dropout inside the " << what;
}

// Index of the first sample after `from` that starts 0.2 s of near silence (below 1 % of
// full scale): where a tone, and the run that carried it, ended. samples.size() if none.
std::size_t endOfSound(const std::vector<std::int16_t>& samples, std::size_t from) {
  constexpr std::size_t kQuietSamples = 3200;
  std::size_t quiet = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    quiet = std::abs(static_cast<int>(samples[i])) < 328 ? quiet + 1 : 0;
    if (quiet == kQuietSamples) return i + 1 - kQuietSamples;
  }
  return samples.size();
}

void playTone(const SoundServer& server, const TempDir& scratch, double hz, double levelDb, double seconds) {
  const std::string file = scratch.path() + "/tone.f32";
  makeToneFile(file, hz, levelDb, seconds);
  auto player = server.play("tapsink", file);
  const auto exit = player->waitForExit();
  ASSERT_TRUE(exit && exit->exited && exit->status == 0) << "the player failed: " << player->stderrBytes();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A private server of the case's kind and the host started on it, its WAV in a scratch
// directory; each case begins once the host's tap said CAPTURING.
class NodeHostTest : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server = SoundServer::start(GetParam(), {});
    host = startHost(*server, wav);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(sawLine(*host, kCapturing)) << host->stdoutBytes() << host->stderrBytes();
  }

  std::unique_ptr<SoundServer> server;
  TempDir scratch{"tap-node-host"};
  const std::string wav = scratch.path() + "/capture.wav";
  std::unique_ptr<ChildProcess> host;
};

TEST_P(NodeHostTest, ToneReachesTheWavAndTheMeter) {
  ASSERT_TRUE(sawLine(*host, kReady)) << host->stdoutBytes() << host->stderrBytes();

  playTone(*server, scratch, 1000, -6, 3.0);
  ASSERT_TRUE(host->waitUntil([&] { return meterShowedToneThenQuiet(*host, -6.02); }))
      << "the meter never showed the tone and the quiet after it:\n" << host->stdoutBytes();
  stopHost(*host, wav);

  // Several 250 ms readings fall wholly inside a 3 s tone; none may read above it.
  EXPECT_GE(readingsNear(*host, -6.02, 0.2), 3u) << host->stdoutBytes();
  for (double reading : meterReadings(host->stdoutBytes())) {
    if (std::isnan(reading)) continue;  // a redraw before the first audio
    EXPECT_LE(reading, -5.8) << "the meter read too high";
  }
  EXPECT_EQ(host->stdoutBytes().find('\x1b'), std::string::npos) << "terminal codes in a pipe";
  // The program's own lines reach the user unchanged, and only those two here.
  std::vector<std::string> tapLines;
  for (const std::string& line : linesOf(host->stdoutBytes())) {
    if (line.rfind("tap: ", 0) == 0) tapLines.push_back(line);
  }
  EXPECT_TRUE(tapLines == std::vector<std::string>({kCapturing, kReady}) ||
              tapLines == std::vector<std::string>({kReady, kCapturing}))
      << host->stdoutBytes();

  expectTone(readWav(wav), 1000, -6.02, 3.0, "1 kHz tone");
}

// A host killed outright (SIGKILL: no Ctrl-C, no last header) leaves a WAV that plays: the
// header is rewritten every 2 s of audio as it goes.
TEST_P(NodeHostTest, AKilledHostLeavesAPlayableWav) {
  playTone(*server, scratch, 1000, -6, 1.0);
  // Two rewrites at least after the tone ended: the header has counted all of it.
  ASSERT_TRUE(host->waitUntil([&] { return meterClockSeconds(host->stdoutBytes()) >= 5.0; })) << host->stdoutBytes();
  host->sendSignal(SIGKILL);
  ASSERT_TRUE(host->waitForExit().has_value());
  expectTone(readWav(wav, true), 1000, -6.02, 1.0, "tone before the host was killed");
}

TEST_P(NodeHostTest, RestartsTheTapWhenTheServerDiesAndComesBack) {
  playTone(*server, scratch, 1000, -6, 1.0);
  ASSERT_TRUE(host->waitUntil([&] { return meterShowedToneThenQuiet(*host, -6.02); })) << host->stdoutBytes();

  server->kill();
  const auto killed = Clock::now();
  ASSERT_TRUE(sawLine(*host, "host: the tap ended with status 11; restart 1 of 4 in 1 s")) << host->stdoutBytes();
  const double statusSeen = secondsSince(killed);
  ASSERT_TRUE(sawLine(*host, "host: restarting the tap (restart 1)")) << host->stdoutBytes();
  const double firstRestart = secondsSince(killed);
  // The server comes back only after the first restart found it gone: that failure must
  // count as part of the restart, not end the host.
  ASSERT_TRUE(sawLine(*host, "host: the tap ended with status 2; restart 2 of 4 in 2 s")) << host->stdoutBytes();
  const auto restarting = Clock::now();
  server->restart();
  const double serverBack = secondsSince(restarting);
  ASSERT_TRUE(sawLine(*host, kCapturing, 2, kRestartDeadline)) << host->stdoutBytes();
  const double capturingAgain = secondsSince(killed);
  std::cout << "[ figures  ] " << serverName(GetParam()) << ": status 11 seen " << statusSeen
            << " s after the kill, first restart at " << firstRestart << " s, server back in " << serverBack
            << " s, capturing again " << capturingAgain << " s after the kill\n";
  EXPECT_GE(firstRestart - statusSeen, 0.5) << "the host did not back off before restarting";

  playTone(*server, scratch, 500, -12, 1.0);
  ASSERT_TRUE(host->waitUntil([&] { return meterShowedToneThenQuiet(*host, -12.04); })) << host->stdoutBytes();
  stopHost(*host, wav);

  // Exactly this, in this order, from the kill to the server's return.
  const std::string out = host->stdoutBytes();
  const std::string expected =
      "tap: ERR stream stopped: Connection terminated\n"
      "host: the tap ended with status 11; restart 1 of 4 in 1 s\n"
      "host: restarting the tap (restart 1)\n"
      "tap: ERR start capture: Connection refused\n"
      "host: the tap ended with status 2; restart 2 of 4 in 2 s\n";
  const std::size_t kill = out.find("tap: ERR stream stopped");
  ASSERT_NE(kill, std::string::npos) << out;
  std::string afterKill;
  for (const std::string& line : linesOf(out.substr(kill))) {
    if (line.rfind("meter ", 0) != 0) afterKill += line + "\n";
  }
  EXPECT_EQ(afterKill.substr(0, expected.size()), expected) << out;
  EXPECT_NE(out.find(" no audio\n", kill), std::string::npos) << "the meter stopped while the program was down";

  // Both runs' audio in one file: the tone before the kill, then the one after the restart.
  const std::vector<std::int16_t> samples = readWav(wav);
  const auto first = firstLoudWindow(samples, 0.25);
  ASSERT_TRUE(first.has_value()) << "nothing loud in the WAV";
  const std::size_t cut = endOfSound(samples, *first);
  expectTone({samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(cut)}, 1000, -6.02, 1.0,
             "tone before the kill");
  expectTone({samples.begin() + static_cast<std::ptrdiff_t>(cut), samples.end()}, 500, -12.04, 1.0,
             "tone after the restart");
}

INSTANTIATE_TEST_SUITE_P(Servers, NodeHostTest, testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace pulse_test
