// The backend with no memory left on the sound-server thread, against a real server: a
// device event then must end the capture with a reason, never abort the process (an
// exception through libpulse's C frames would). The capture stream runs inside this test
// process, and this binary replaces the allocator so that the sound-server thread's
// allocations can be made to fail. Then the whole program, run as a child with the same
// allocator: the reason must reach the host as its status line, with exit status 11.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/pulse/server/sound_server_thread.h"
#include "platform/serial_queue.h"
#include "tests/pulse/failing_allocator.h"
#include "tests/pulse/sound_server.h"

namespace pulse_test {
namespace {

using std::chrono::milliseconds;

// Counts the audio and keeps the stop's text, in room made beforehand: the stop arrives on
// the sound-server thread, where nothing can be allocated.
class CaptureWatch final : public StreamOutput, public StreamDelegate {
 public:
  CaptureWatch() { stopText_.reserve(256); }
  void didOutputSampleBuffer(CaptureStream&, const SampleBuffer&, StreamOutputType) override { ++buffers; }
  void didStopWithError(CaptureStream&, const PlatformError& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopText_.assign(error.localizedDescription.data(),
                     std::min(error.localizedDescription.size(), stopText_.capacity()));
    stopped_ = true;
    changed_.notify_all();
  }
  bool waitForStop(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return stopped_; });
  }
  std::string stopText() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopText_;
  }
  std::atomic<int> buffers{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::string stopText_;
};

// Runs `task` on the sound-server thread and waits for it.
void onSoundServerThread(void (*task)()) {
  std::promise<void> done;
  pulse::SoundServerThread::instance().post([&done, task] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

std::uint32_t sinkIndex(const SoundServer& server, const std::string& name) {
  std::istringstream lines(server.pactl({"list", "short", "sinks"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::uint32_t index = 0;
    std::string sink;
    fields >> index >> sink;
    if (sink == name) return index;
  }
  ADD_FAILURE() << "no sink " << name;
  return 0;
}

TEST(BackendWithoutMemory, ADeviceEventEndsTheCaptureWithAReasonInsteadOfAnAbort) {
  auto server = SoundServer::start(ServerKind::kPulseAudio, {});
  if (HasFatalFailure()) return;
  // This process is the client: the backend reads the server's address from its environment.
  for (const std::string& entry : server->clientEnvironment()) {
    const auto equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  // The stream, its queue and its watcher live for the rest of the process, as in the
  // program: the sound-server thread refers to them to the end, and is never stopped.
  static CaptureWatch* const watchKept = new CaptureWatch();
  static SerialQueue* const queueKept = new SerialQueue("audio");
  CaptureWatch& watch = *watchKept;
  SerialQueue& queue = *queueKept;
  StreamConfiguration configuration;
  configuration.setCapturesAudio(true);
  configuration.setSampleRate(48000);
  configuration.setChannelCount(2);
  // Never destroyed, not even at exit: the sound-server thread still runs then.
  static std::shared_ptr<CaptureStream>* const streamKept = new std::shared_ptr<CaptureStream>(
      CaptureStream::make(ContentFilter(Display{sinkIndex(*server, "tapsink"), "tapsink"}, {}, {}), configuration,
                          watch));
  CaptureStream* const stream = streamKept->get();
  std::optional<PlatformError> error;
  ASSERT_TRUE(stream->addStreamOutput(watch, StreamOutputType::kAudio, queue, error));
  std::promise<std::optional<PlatformError>> started;
  stream->startCapture([&started](std::optional<PlatformError> outcome) { started.set_value(std::move(outcome)); });
  auto outcome = started.get_future();
  ASSERT_EQ(outcome.wait_for(milliseconds(10000)), std::future_status::ready);
  ASSERT_FALSE(outcome.get().has_value());
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (watch.buffers < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(watch.buffers, 10) << "no audio before the test";

  onSoundServerThread([] { failing_allocator::setFailing(true); });
  server->loadNullSink("latesink");  // a device event: the follower must take a look
  const bool stopped = watch.waitForStop(milliseconds(10000));
  onSoundServerThread([] { failing_allocator::setFailing(false); });
  ASSERT_TRUE(stopped) << "the capture neither ended nor aborted";
  EXPECT_EQ(watch.stopText(), "out of memory");
}

struct ProgramStopCase {
  const char* name;
  void (*before)(SoundServer& server);  // while memory is still there
  void (*trigger)(SoundServer& server);  // what the backend must answer: a device event, a lost server
};

void PrintTo(const ProgramStopCase& c, std::ostream* out) { *out << c.name; }

class ProgramWithoutMemory : public testing::TestWithParam<std::tuple<ServerKind, ProgramStopCase>> {};

// The stop runs from the backend through the capture object to the status line and the
// exit, all on the sound-server thread whose allocations now fail: a step that took memory
// would throw there and end in "terminate called ..." and an abort (status 134), or lose
// the stop and leave the host waiting.
TEST_P(ProgramWithoutMemory, TheStopIsReportedAndEndsWithEleven) {
  const ProgramStopCase& c = std::get<1>(GetParam());
  auto server = SoundServer::start(std::get<0>(GetParam()), {});
  if (HasFatalFailure()) return;
  c.before(*server);
  std::vector<std::string> environment = server->clientEnvironment();
  environment.push_back("PATH=/usr/bin:/bin");
  // Sanitizer settings pass through, so a sanitized program reports the way CI asked.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  auto tap = testing_support::ChildProcess::exec({TAP_PROGRAM_WITHOUT_MEMORY}, environment, true);
  const std::string capturing = "CAPTURING\n";
  const std::string ready = "READY in=48000.0Hz/2ch \u2192 out=16000Hz/1ch/s16le\n";
  ASSERT_TRUE(tap->waitForStderr(capturing) && tap->waitForStderr(ready)) << tap->stderrBytes();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200)) << "no audio before the test";

  tap->sendSignal(SIGUSR1);
  ASSERT_TRUE(tap->waitForRecord("allocations-failing\n")) << tap->records();
  c.trigger(*server);
  const std::optional<testing_support::ChildExit> exit = tap->waitForExit();
  ASSERT_TRUE(exit) << "the capture neither ended nor aborted; stderr: " << tap->stderrBytes();
  EXPECT_TRUE(exit->exited) << describe(*exit) << "; stderr: " << tap->stderrBytes();
  EXPECT_EQ(exit->status, 11) << tap->stderrBytes();
  // The two start lines come from different threads, in either order.
  const std::string stopped = "ERR stream stopped: out of memory\n";
  EXPECT_TRUE(tap->stderrBytes() == capturing + ready + stopped || tap->stderrBytes() == ready + capturing + stopped)
      << tap->stderrBytes();
}

INSTANTIATE_TEST_SUITE_P(
    StopCauses, ProgramWithoutMemory,
    testing::Combine(
        testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire),
        testing::Values(ProgramStopCase{"SinkAdded", [](SoundServer&) {},
                                        [](SoundServer& server) { server.loadNullSink("latesink"); }},
                        ProgramStopCase{"DefaultSinkSwitched", [](SoundServer& server) { server.loadNullSink("othersink"); },
                                        [](SoundServer& server) { server.setDefaultSink("othersink"); }},
                        ProgramStopCase{"ServerKilled", [](SoundServer&) {}, [](SoundServer& server) { server.kill(); }})),
    ServerCaseName());

}  // namespace
}  // namespace pulse_test
