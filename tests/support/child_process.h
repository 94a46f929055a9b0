// A child process under test: its stdout, stderr and exit observed from the parent, with
// every wait bounded by a deadline so a hung child can never hang the suite.
//
// Children start with every signal at its default disposition and unblocked (SIGPIPE
// included, whatever the test runner inherited), stdin on /dev/null, and stdout and stderr
// on pipes that the parent drains while it waits. ChildOptions changes SIGPIPE, stdout and
// stderr to what a host might hand over instead. Used from the test's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using std::chrono::milliseconds;

// How long any single wait may take. Generous: suites run on a loaded 2-core machine.
inline constexpr milliseconds kDeadline{20000};

struct ChildExit {
  bool exited = false;   // true: ended by exit with `status`; false: killed by `signal`
  int status = -1;
  int signal = 0;
};
std::string describe(const ChildExit& exit);

// Descriptors a child started with side channels finds open, besides stdin, stdout and
// stderr: it writes records to the first and reads control bytes from the second.
inline constexpr int kChildRecordFd = 3;   // the parent collects it into records()
inline constexpr int kChildControlFd = 4;  // the parent writes to it with sendControl()

// How SIGPIPE stands when the child's program starts (both survive exec): as most shells
// leave it, ignored as systemd and many service managers leave it, or blocked.
enum class ChildSigpipe { kDefault, kIgnored, kBlocked };

// Where the child's stdout leads. Only with a pipe does the parent see the bytes.
enum class ChildStdout {
  kPipe,             // a blocking pipe to the parent
  kNonBlockingPipe,  // the same pipe with O_NONBLOCK set on the child's end
  kFile,             // ChildOptions::stdoutFile, opened for writing (e.g. "/dev/full")
  kClosed,           // descriptor 1 not open at all
};

struct ChildOptions {
  bool sideChannels = false;  // also kChildRecordFd and kChildControlFd
  ChildSigpipe sigpipe = ChildSigpipe::kDefault;
  ChildStdout stdoutTo = ChildStdout::kPipe;
  std::string stdoutFile{};  // with ChildStdout::kFile
  // The reading end of the stderr pipe is closed before the child starts, as by a host that
  // never reads it: every write to stderr finds no reader. stderrBytes() stays empty.
  bool stderrReaderClosed = false;
};

class ChildProcess {
 public:
  // Runs a program. `environment` replaces the parent's environment entirely. For example
  //   ChildProcess::exec(argv, env, {.sigpipe = ChildSigpipe::kIgnored})
  // starts it the way a service manager would.
  static std::unique_ptr<ChildProcess> exec(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& environment,
                                            const ChildOptions& options);
  // The same with default options; `sideChannels` as in ChildOptions.
  static std::unique_ptr<ChildProcess> exec(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& environment,
                                            bool sideChannels = false);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& stdoutBytes() const { return stdout_; }
  const std::string& stderrBytes() const { return stderr_; }
  const std::string& records() const { return records_; }

  // Collects output until `condition` holds, the child ends, or `timeout` passes.
  bool waitUntil(const std::function<bool()>& condition, milliseconds timeout = kDeadline);
  bool waitForStderr(std::string_view text, milliseconds timeout = kDeadline);
  bool waitForRecord(std::string_view text, milliseconds timeout = kDeadline);
  bool waitForStdoutBytes(std::size_t bytes, milliseconds timeout = kDeadline);
  // Collects output until the child ends. Empty on timeout, after which the child is killed.
  std::optional<ChildExit> waitForExit(milliseconds timeout = kDeadline);

  void sendSignal(int signal);
  void sendControl(char byte = 'g');
  // While false, stdout is left unread so the child's pipe fills and its writes block.
  void setStdoutDraining(bool draining) { drainStdout_ = draining; }
  // Closes the reading end of stdout: the child's next write finds no reader.
  void closeStdout();
  // True when the stdout pipe holds within a page of its capacity unread: a writer on it
  // has no room left. F_GETPIPE_SZ on Linux; on Darwin the pipe's present buffer size, as
  // fstat gives it (to be seen on a Mac).
  bool stdoutPipeFull() const;
  // True while some thread of the child other than its main thread sleeps in a kernel
  // function whose name holds `kernelFunction`, as /proc shows it: "pipe_write" for a write
  // blocked on a full pipe, "poll" for a thread waiting in poll(2). The program writes its
  // PCM on the capture queue's thread; under user-mode emulation (an arm64 build run by
  // qemu) the main thread shows as sleeping in poll whenever it waits, which would look
  // like a blocked writer. Linux only (/proc/<pid>/task/*/wchan): Darwin shows no thread's
  // kernel wait, so there it is false, and the tests that wait on it skip themselves on
  // Darwin until another sign of the blocked write is found.
  bool someThreadSleepsIn(std::string_view kernelFunction) const;

 private:
  ChildProcess() = default;
  // One poll round of at most `timeout`; false once nothing is left to read or wait for.
  void pump(milliseconds timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int recordFd_ = -1;
  int controlFd_ = -1;
  bool drainStdout_ = true;
  std::string stdout_;
  std::string stderr_;
  std::string records_;
  std::optional<ChildExit> exit_;
};

}  // namespace testing_support
