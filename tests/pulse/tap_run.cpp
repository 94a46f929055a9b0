/*
 * Starts the program under test, judges it by its output and by /proc, and makes tone files to
 * play to it. startTap returns a child process whose stdout can then be polled, which
 * waitForWholeTone does with samplesOf and measureTone. The /proc readers need only a pid and give
 * a snapshot that may be out of date as soon as it returns. The program's path and the sanitizer
 * flag come in as macros.
 */
#include "tests/pulse/tap_run.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/pulse/sound_server.h"

namespace pulse_test {

std::string tapExecutable() { return TAP_EXECUTABLE; }

bool sanitizedBuild() { return TAP_SANITIZED != 0; }

double deliveryStepSeconds(ServerKind kind) { return kind == ServerKind::kPipeWire ? 1024.0 / 48000.0 : 0.020; }

std::unique_ptr<testing_support::ChildProcess> startTap(const std::vector<std::string>& environment,
                                                        const std::vector<std::string>& arguments,
                                                        const testing_support::ChildOptions& options) {
  std::vector<std::string> argv{tapExecutable()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = environment;
  // Sanitizer settings pass through, so a sanitized program reports the way CI asked.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // A variable that is unset here is left out rather than passed on as empty.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return testing_support::ChildProcess::exec(argv, env, options);
}

bool isStartLinesThen(const std::string& stderrBytes, const std::string& tail) {
  const std::string capturing = "CAPTURING\n";
  const std::string ready = "READY in=48000.0Hz/2ch \u2192 out=16000Hz/1ch/s16le\n";
  return stderrBytes == capturing + ready + tail || stderrBytes == ready + capturing + tail;
}

WholeTone waitForWholeTone(testing_support::ChildProcess& tap, std::size_t fromByte, double afterSeconds) {
  WholeTone whole;
  // An afterSeconds of 0.5 gives a margin of 8000 samples. The tone is measured afresh on each
  // poll, so a late echo above the threshold moves lastSample and the margin is counted from
  // there. If the wait runs out, the last measurement stays in the result.
  const auto margin = static_cast<std::size_t>(afterSeconds * kOutputRateHz);
  whole.ended = tap.waitUntil([&] {
    const std::vector<std::int16_t> samples = samplesOf(tap.stdoutBytes(), fromByte);
    whole.tone = measureTone(samples, 0.1);
    return whole.tone && samples.size() > whole.tone->lastSample + margin;
  });
  return whole;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; strtol then passes over the padding and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool blockedWritingStdout(pid_t pid) {
  // /proc/<pid>/task/<tid>/syscall reads "1 0x1 ..." while a thread sits in write(1, ...).
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool blocked = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream syscall(tasks + "/" + entry->d_name + "/syscall");
    std::string number, fd;
    syscall >> number >> fd;
    // 1 is the number of write on x86-64 Linux. A thread that is running shows no number there, so
    // it does not match.
    if (number == "1" && fd == "0x1") blocked = true;
  }
  closedir(dir);
  return blocked;
}

void makeToneFile(const std::string& path, double frequencyHz, double gainDb, double seconds, int channels) {
  // Raw files carry no header, so whoever reads one must already know the rate, sample format and
  // channel count given to sox here.
  std::ostringstream length, frequency, gain;
  length << seconds;
  frequency << frequencyHz;
  gain << gainDb;
  runTool({"/usr/bin/sox", "-n", "-r", "48000", "-c", std::to_string(channels), "-e", "floating-point", "-b", "32", "-t", "raw", path,
           "synth", length.str(), "sine", frequency.str(), "gain", gain.str()},
          {"PATH=/usr/bin:/bin"});
}

}  // namespace pulse_test
