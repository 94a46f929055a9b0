// Running the shipped program against a private server, and watching it from outside.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/pulse/sound_server.h"
#include "tests/pulse/tone_measure.h"
#include "tests/support/child_process.h"

namespace pulse_test {

// 16 kHz mono s16: bytes per second of the program's output.
inline constexpr std::size_t kOutputBytesPerSecond = 32000;
// The step in which audio reaches the program, the tolerance when its output is held to a
// reference recorded in the same run: the pacer's 20 ms fragment on PulseAudio; PipeWire
// runs its whole graph in cycles of 1024 frames here (21.3 ms) and delivers per cycle.
double deliveryStepSeconds(ServerKind kind);

// The built program (an absolute path).
std::string tapExecutable();
// True in a sanitizer build, where memory figures mean nothing.
bool sanitizedBuild();

std::unique_ptr<testing_support::ChildProcess> startTap(const std::vector<std::string>& environment,
                                                        const std::vector<std::string>& arguments = {},
                                                        const testing_support::ChildOptions& options = {});

// True when `stderrBytes` is exactly the two start lines in either order, then `tail`.
bool isStartLinesThen(const std::string& stderrBytes, const std::string& tail = "");

// A tone in what the program writes from `fromByte` on, measured once `afterSeconds` of
// output have followed its end (so an echo or a tail would be in). Empty when no tone came
// within the deadline; `ended` says whether the margin after it came too.
struct WholeTone {
  std::optional<ToneMeasurement> tone;
  bool ended = false;
};
WholeTone waitForWholeTone(testing_support::ChildProcess& tap, std::size_t fromByte, double afterSeconds);

// Resident memory of `pid` in KiB, from /proc; -1 when unreadable.
long residentKiB(pid_t pid);
// True while some thread of `pid` is inside write(2) on its stdout (a full pipe).
bool blockedWritingStdout(pid_t pid);

// Makes a float32 48 kHz raw tone file with sox (an outside reference for the capture),
// `gainDb` relative to full scale, the same tone on each of `channels` channels.
void makeToneFile(const std::string& path, double frequencyHz, double gainDb, double seconds, int channels = 2);

}  // namespace pulse_test
