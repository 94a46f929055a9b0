// Whole-program scenarios on the scripted platform. A scenario is a named script; the test
// binary runs the real program on it in a fresh child process (itself, re-executed), so
// every scenario is checked on real stdout, stderr and exit status bytes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_script.h"
#include "tests/support/child_process.h"

namespace scenario {

using ScriptMaker = std::function<sim::Script()>;

// Makes `name` runnable in a child. Call during static initialisation (see SCENARIO).
bool define(const std::string& name, ScriptMaker makeScript);

// Starts the program on scenario `name`, with `extraArguments` on its command line, and
// SIGPIPE and stdout as `options` say (its side channels are always open).
std::unique_ptr<testing_support::ChildProcess> start(const std::string& name,
                                                     const std::vector<std::string>& extraArguments = {},
                                                     testing_support::ChildOptions options = {});

struct Finished {
  std::optional<testing_support::ChildExit> exit;  // empty: it had to be killed
  std::string stderrBytes;
  std::string stdoutBytes;
  std::string records;
};

// Runs scenario `name` through: waits for "CAPTURING", releases the scripted audio, waits
// until the program has handled every buffer, then ends it with SIGTERM.
Finished runThroughAllBuffers(const std::string& name);

// Runs scenario `name` to the end it comes to by itself, as a host that starts it and only
// waits: its scripted audio is released at once (the byte waits in the pipe until capture
// has started, and a scenario that ends before that never reads it), then the exit is
// awaited under the usual deadline. SIGPIPE, stdout and stderr as `options` say.
Finished runToExit(const std::string& name, testing_support::ChildOptions options = {});
// As runToExit, but the scripted audio is released only once "CAPTURING" is on stderr: the
// start-up thread writes it after start's completion has woken it, and a scripted stop
// that follows the audio at once could otherwise come first (under load it did, 42 times
// in 300), which is the platform's timing, not the case under test.
Finished runToExitAfterCapturing(const std::string& name);

// Names a case of a table whose parameter has a `scenario` field: "no-display" gives
// "no_display" (test names take no dashes).
struct CaseName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    std::string name = info.param.scenario;
    for (char& ch : name) {
      if (ch == '-') ch = '_';
    }
    return name;
  }
};

// In the child: if the command line asks for a scenario, runs the program on it and never
// returns. Call first thing in main().
void runIfChild(int argc, char** argv);

}  // namespace scenario
