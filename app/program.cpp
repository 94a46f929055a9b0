/*
 * Fills the process-wide pointers, installs the signal handlers, then starts capture from a
 * background task while the main thread sits in the run loop. The order matters: the task reads
 * cap without a lock, so cap must be set before launch.
 */
#include "app/program.h"

#include <csignal>
#include <memory>

#include "app/process_objects.h"
#include "capture/capturer.h"
#include "platform/background_task.h"
#include "platform/run_loop.h"
#include "protocol/exit_status.h"

const AudioFormat* outFormat = nullptr;
const FileHandle* stdoutHandle = nullptr;
Capturer* cap = nullptr;

namespace {

// The format cannot really be refused; if it ever is there is nothing to stream into.
constexpr int kNoOutputFormatStatus = 1;

extern "C" void endOnSignal(int) { endProcess(ExitStatus::kSignalled); }

}  // namespace

int runProgram() {
  const auto format = AudioFormat::fromCommon(CommonFormat::kInt16, 16000.0, 1, true);
  if (!format) return kNoOutputFormatStatus;
  outFormat = new AudioFormat(*format);
  stdoutHandle = new FileHandle(FileHandle::standardOutput());
  // Both objects are dereferenced here, so they must exist first.
  cap = new Capturer(*outFormat, *stdoutHandle);

  std::signal(SIGINT, endOnSignal);
  std::signal(SIGTERM, endOnSignal);

  launchBackgroundTask([] { cap->start(); });
  runMainRunLoop();
  return 0;
}
