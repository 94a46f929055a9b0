// Start-up outcomes against real servers: what the host sees when capture cannot begin.
// Each case starts its own server (or none), runs the shipped program, and checks the exit
// status and every byte of stderr.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "tests/pulse/sound_server.h"
#include "tests/pulse/tap_run.h"

namespace pulse_test {
namespace {

using std::chrono::milliseconds;

enum class ServerState { kNone, kRunning, kFrozen };
// Who runs the program: this user, or user nobody with a cookie the server never issued,
// or with none at all (libpulse then logs "Failed to load cookie file" on its own).
enum class Client { kSelf, kStrangerWrongCookie, kStrangerNoCookie };

struct StartupCase {
  const char* name;
  ServerOptions options;
  ServerState state;
  Client client;
  int status;
  const char* stderrBytes;
  const char* skipOnPulseAudio;  // why the case cannot be set up there; null when it can
  const char* skipOnPipeWire;
};

const StartupCase kCases[] = {
    {"NoServer", {}, ServerState::kNone, Client::kSelf, 2, "ERR start capture: Connection refused\n", nullptr, nullptr},
    {"NoSink", {.withSink = false}, ServerState::kRunning, Client::kSelf, 3, "ERR no display available\n", nullptr, nullptr},
    {"AccessRefusedWrongCookie", {.withRefusingSocket = true}, ServerState::kRunning, Client::kStrangerWrongCookie, 10,
     "ERR no screen-recording permission\n"
     "HINT 声音服务器拒绝了 Tolvane 录音：请检查身份验证 cookie 是否与服务器一致，或在沙盒设置中允许 Tolvane 录制音频，然后重新开始会议\n",
     nullptr, "pipewire-pulse checks no cookie, so it has no way to refuse a client"},
    {"AccessRefusedNoCookie", {.withRefusingSocket = true}, ServerState::kRunning, Client::kStrangerNoCookie, 10,
     "ERR no screen-recording permission\n"
     "HINT 声音服务器拒绝了 Tolvane 录音：请检查身份验证 cookie 是否与服务器一致，或在沙盒设置中允许 Tolvane 录制音频，然后重新开始会议\n",
     nullptr, "pipewire-pulse checks no cookie, so it has no way to refuse a client"},
    {"ServerNotAnswering", {}, ServerState::kFrozen, Client::kSelf, 2,
     "ERR start capture: sound server connection not ready within 5 s\n", nullptr, nullptr},
    {"NoSessionManager", {.withSessionManager = false}, ServerState::kRunning, Client::kSelf, 2,
     "ERR start capture: capture stream not ready within 5 s\n", "PulseAudio has no separate session manager",
     nullptr},
};

// Test names and failure messages show the case by its name.
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class StartupTest : public testing::TestWithParam<std::tuple<ServerKind, StartupCase>> {};

// The program as user nobody: a world-readable copy, a wrong or missing cookie, and a home
// and runtime directory it may not use. Whatever libpulse says about that must not reach
// the host.
std::unique_ptr<testing_support::ChildProcess> startAsStranger(const SoundServer& server, const TempDir& scratch,
                                                               Client client) {
  chmod(scratch.path().c_str(), 0755);
  chmod(server.directory().c_str(), 0755);
  const std::string binary = scratch.path() + "/tolvane-audio-tap";
  std::filesystem::copy_file(tapExecutable(), binary);
  chmod(binary.c_str(), 0755);
  const std::string cookie = scratch.path() + "/cookie";
  if (client == Client::kStrangerWrongCookie) {
    std::ofstream(cookie) << std::string(256, 'x');
    chmod(cookie.c_str(), 0644);
  }
  return testing_support::ChildProcess::exec(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary},
      {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "XDG_RUNTIME_DIR=" + server.directory() + "/run",
       "PULSE_COOKIE=" + cookie, "PULSE_SERVER=unix:" + server.refusingSocketPath()});
}

TEST_P(StartupTest, EndsWithItsStatusAndExactlyItsLines) {
  const auto [kind, c] = GetParam();
  const char* skip = kind == ServerKind::kPulseAudio ? c.skipOnPulseAudio : c.skipOnPipeWire;
  if (skip != nullptr) GTEST_SKIP() << skip;

  std::unique_ptr<SoundServer> server;
  TempDir scratch("tap-startup");
  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + scratch.path(),
                                       "XDG_RUNTIME_DIR=" + scratch.path(),
                                       "PULSE_SERVER=unix:" + scratch.path() + "/pulse/native"};
  if (c.state != ServerState::kNone) {
    server = SoundServer::start(kind, c.options);
    if (HasFatalFailure()) return;
    environment = server->clientEnvironment();
    if (c.state == ServerState::kFrozen) server->freeze();
  }
  const auto started = std::chrono::steady_clock::now();
  auto tap = c.client == Client::kSelf ? startTap(environment) : startAsStranger(*server, scratch, c.client);
  const auto exit = tap->waitForExit();
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "[ figures  ] " << serverName(kind) << " " << c.name << ": ended after " << took.count() << " ms\n";

  ASSERT_TRUE(exit.has_value()) << "the program did not end";
  EXPECT_TRUE(exit->exited) << testing_support::describe(*exit);
  EXPECT_EQ(exit->status, c.status);
  EXPECT_EQ(tap->stderrBytes(), c.stderrBytes);
  EXPECT_EQ(tap->stdoutBytes(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, StartupTest,
                         testing::Combine(testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
                                          testing::ValuesIn(kCases)),
                         ServerCaseName());

}  // namespace
}  // namespace pulse_test
