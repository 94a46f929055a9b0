#include "tests/process/scenario.h"

#include <signal.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "app/program.h"

namespace scenario {
namespace {

constexpr const char* kChildFlag = "--run-scenario";

std::map<std::string, ScriptMaker>& registry() {
  static std::map<std::string, ScriptMaker> scenarios;
  return scenarios;
}

#if defined(__APPLE__)
// Darwin has no /proc: dyld keeps the path the executable was started by, which may be
// relative or pass through links, so it is resolved.
std::string selfPath() {
  char path[4096];
  std::uint32_t size = sizeof path;
  if (_NSGetExecutablePath(path, &size) != 0) return {};
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string(path);
}
#else
std::string selfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}
#endif

// Everything the child said, once it has ended (or been killed at the deadline).
Finished waitForEnd(testing_support::ChildProcess& child) {
  Finished finished;
  finished.exit = child.waitForExit();
  finished.stderrBytes = child.stderrBytes();
  finished.stdoutBytes = child.stdoutBytes();
  finished.records = child.records();
  return finished;
}

// The emulator that runs this binary, when it runs under one (TAP_TEST_EMULATOR: its path
// and arguments, separated by spaces); empty otherwise.
std::vector<std::string> emulatorPrefix() {
  std::vector<std::string> words;
  const char* given = std::getenv("TAP_TEST_EMULATOR");
  std::istringstream in(given != nullptr ? given : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

bool define(const std::string& name, ScriptMaker makeScript) {
  registry().emplace(name, std::move(makeScript));
  return true;
}

std::unique_ptr<testing_support::ChildProcess> start(const std::string& name,
                                                     const std::vector<std::string>& extraArguments,
                                                     testing_support::ChildOptions options) {
  std::vector<std::string> argv = emulatorPrefix();
  argv.insert(argv.end(), {selfPath(), kChildFlag, name});
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  // ThreadSanitizer otherwise lingers a second at every exit to catch late races; the
  // scenarios end dozens of processes. (Ignored by builds without it.)
  options.sideChannels = true;
  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "TSAN_OPTIONS=atexit_sleep_ms=0"};
#if defined(TAP_TEST_CHILD_PRELOAD)
  // A model of another system's kernel in front of the program (darwin_sigpipe_model.cpp).
  environment.push_back(std::string("LD_PRELOAD=") + TAP_TEST_CHILD_PRELOAD);
#endif
  return testing_support::ChildProcess::exec(argv, environment, options);
}

Finished runThroughAllBuffers(const std::string& name) {
  auto child = start(name);
  if (child->waitForStderr("CAPTURING\n")) {
    child->sendControl();
    child->waitForRecord("buffers-handled\n");
  }
  child->sendSignal(SIGTERM);
  return waitForEnd(*child);
}

Finished runToExit(const std::string& name, testing_support::ChildOptions options) {
  auto child = start(name, {}, std::move(options));
  child->sendControl();
  return waitForEnd(*child);
}

Finished runToExitAfterCapturing(const std::string& name) {
  auto child = start(name);
  if (child->waitForStderr("CAPTURING\n")) child->sendControl();
  return waitForEnd(*child);
}

void runIfChild(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], kChildFlag) != 0) return;
  const auto found = registry().find(argv[2]);
  if (found == registry().end()) {
    std::fprintf(stderr, "unknown scenario %s\n", argv[2]);
    _exit(126);
  }
  sim::Script script = found->second();
  script.recordFd = testing_support::kChildRecordFd;
  script.controlFd = testing_support::kChildControlFd;
  sim::install(std::move(script));
  _exit(runProgram());
}

}  // namespace scenario
