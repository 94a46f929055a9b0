// The default output changes while the program is starting: after it read the server's
// state and asked for its stream, before it heard that the stream is ready. A relay holds
// the server's answers back for exactly that moment, so the race is run the same way every
// time, on both servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "tests/pulse/holding_relay.h"
#include "tests/pulse/sound_server.h"
#include "tests/pulse/tap_run.h"
#include "tests/pulse/tone_measure.h"

namespace pulse_test {
namespace {

// The index of source `name` in `pactl list short sources`; empty when absent.
std::string sourceIndex(const SoundServer& server, const std::string& name) {
  std::istringstream lines(server.pactl({"list", "short", "sources"}));
  std::string index, sourceName, rest;
  while (lines >> index >> sourceName && std::getline(lines, rest)) {
    if (sourceName == name) return index;
  }
  return "";
}

// The sources that our pacing streams ("system audio tap", not the ones mixed in beside
// them) read from, one per stream, from `pactl list source-outputs`.
std::vector<std::string> pacerSources(const SoundServer& server) {
  std::istringstream lines(server.pactl({"list", "source-outputs"}));
  std::vector<std::string> sources;
  std::string line, source;
  while (std::getline(lines, line)) {
    if (line.rfind("\tSource: ", 0) == 0) source = line.substr(9);
    if (line.find("media.name = \"system audio tap\"") != std::string::npos) sources.push_back(source);
  }
  return sources;
}

class StartupRaceTest : public testing::TestWithParam<ServerKind> {};

TEST_P(StartupRaceTest, DefaultChangedWhileTheStreamOpensIsFollowed) {
  TempDir scratch("tap-race");
  auto server = SoundServer::start(GetParam(), {});
  if (HasFatalFailure()) return;
  server->loadNullSink("othersink");
  HoldingRelay relay(scratch.path() + "/relay", server->socketPath());
  std::vector<std::string> environment = server->clientEnvironment();
  std::erase_if(environment, [](const std::string& variable) { return variable.rfind("PULSE_SERVER=", 0) == 0; });
  environment.push_back(relay.serverVariable());
  environment.push_back(relay.clientConfigVariable());

  auto tap = startTap(environment);
  ASSERT_TRUE(tap->waitUntil([&] { return relay.holding(); }))
      << "the program never asked for a stream; its stderr:\n" << tap->stderrBytes();
  server->setDefaultSink("othersink");
  ASSERT_TRUE(server->waitForDefaultSink("othersink"));
  relay.release();
  ASSERT_TRUE(tap->waitForStderr("CAPTURING")) << tap->stderrBytes();

  // One pacing stream of ours, on the new default's monitor (the old one goes once the new
  // flows), before anything plays: a player would wake the sink, and that event alone would
  // make a program that forgot the change look again.
  const std::string otherMonitor = sourceIndex(*server, "othersink.monitor");
  const bool oneStreamThere = tap->waitUntil([&] {
    const std::vector<std::string> sources = pacerSources(*server);
    return sources.size() == 1 && sources.front() == otherMonitor;
  });
  EXPECT_TRUE(oneStreamThere) << "othersink.monitor is source " << otherMonitor << "; the server's view:\n"
                              << server->pactl({"list", "source-outputs"});

  const std::string tone = scratch.path() + "/tone.f32";
  makeToneFile(tone, 1000, -6, 20.0);
  const std::size_t from = tap->stdoutBytes().size() & ~std::size_t{1};
  auto player = server->play("othersink", tone);
  const bool heard =
      tap->waitUntil([&] { return firstLoudWindow(samplesOf(tap->stdoutBytes(), from), 0.25).has_value(); });
  EXPECT_TRUE(heard) << "the new default was never heard; the server's view:\n"
                     << server->pactl({"list", "source-outputs"});

  tap->sendSignal(SIGTERM);
  const auto exit = tap->waitForExit();
  ASSERT_TRUE(exit.has_value()) << "the program did not end";
  EXPECT_TRUE(exit->exited && exit->status == 0) << testing_support::describe(*exit);
  EXPECT_TRUE(isStartLinesThen(tap->stderrBytes())) << "stderr was:\n" << tap->stderrBytes();
}

INSTANTIATE_TEST_SUITE_P(Servers, StartupRaceTest, testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                         [](const testing::TestParamInfo<ServerKind>& param) { return std::string(serverName(param.param)); });

}  // namespace
}  // namespace pulse_test
