#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1;
  int write = -1;
};

// The parent writes to children that may have ended; that must fail, not kill the runner.
void ignoreBrokenPipesInParent() { signal(SIGPIPE, SIG_IGN); }

#if defined(__APPLE__)
// Darwin has no pipe2: FD_CLOEXEC is set on each end afterwards. The runner starts its
// children from one thread, so no child is forked between the two steps.
Pipe makePipe() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  for (const int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) std::abort();
  }
  return {fds[0], fds[1]};
}
#else
Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fds[0], fds[1]};
}
#endif

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// In the child, before anything else runs: a clean signal state whatever the runner had,
// then SIGPIPE as the test asked. Ignored actions and blocked signals both survive exec.
void resetSignals(ChildSigpipe sigpipe) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &action, nullptr);
  if (sigpipe == ChildSigpipe::kIgnored) {
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  if (sigpipe == ChildSigpipe::kBlocked) sigaddset(&blocked, SIGPIPE);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

// `stdoutFd` < 0: the child runs with descriptor 1 closed.
void becomeChildStdio(int stdoutFd, const Pipe& err) {
  const int devNull = open("/dev/null", O_RDONLY);
  dup2(devNull, STDIN_FILENO);
  if (devNull != STDIN_FILENO) close(devNull);
  if (stdoutFd >= 0) {
    dup2(stdoutFd, STDOUT_FILENO);
  } else {
    close(STDOUT_FILENO);
  }
  dup2(err.write, STDERR_FILENO);
}

// The descriptor the child's stdout becomes, opened in the parent so a bad path fails the
// test runner loudly rather than a child quietly. -1 for a closed stdout.
int openChildStdout(const ChildOptions& options, const Pipe& out) {
  switch (options.stdoutTo) {
    case ChildStdout::kPipe:
      return out.write;
    case ChildStdout::kNonBlockingPipe:
      // The flag belongs to the child's end alone; the parent's reading end stays blocking.
      if (fcntl(out.write, F_SETFL, fcntl(out.write, F_GETFL) | O_NONBLOCK) != 0) std::abort();
      return out.write;
    case ChildStdout::kFile: {
      const int fd = open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      return fd;
    }
    case ChildStdout::kClosed:
      return -1;
  }
  std::abort();
}

bool readSome(int& fd, std::string& into) {
  char chunk[65536];
  const ssize_t got = read(fd, chunk, sizeof chunk);
  if (got > 0) {
    into.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  closeFd(fd);  // end of file: the child closed it or ended
  return false;
}

}  // namespace

std::string describe(const ChildExit& exit) {
  return exit.exited ? "exit status " + std::to_string(exit.status)
                     : "killed by signal " + std::to_string(exit.signal);
}

std::unique_ptr<ChildProcess> ChildProcess::exec(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& environment,
                                                 bool sideChannels) {
  return exec(argv, environment, ChildOptions{.sideChannels = sideChannels});
}

std::unique_ptr<ChildProcess> ChildProcess::exec(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& environment,
                                                 const ChildOptions& options) {
  ignoreBrokenPipesInParent();
  const bool sideChannels = options.sideChannels;
  const bool stdoutPiped = options.stdoutTo == ChildStdout::kPipe || options.stdoutTo == ChildStdout::kNonBlockingPipe;
  const Pipe out = stdoutPiped ? makePipe() : Pipe{}, err = makePipe();
  const int childStdout = openChildStdout(options, out);
  // Closed before the fork, so not even the child holds a reading end for a moment.
  if (options.stderrReaderClosed) close(err.read);
  const Pipe records = sideChannels ? makePipe() : Pipe{}, control = sideChannels ? makePipe() : Pipe{};
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = ::fork();
  if (child->pid_ < 0) std::abort();
  if (child->pid_ == 0) {
    resetSignals(options.sigpipe);
    becomeChildStdio(childStdout, err);
    if (sideChannels) {
      // dup2 clears close-on-exec on the copies, so exactly these two survive the exec.
      dup2(records.write, kChildRecordFd);
      dup2(control.read, kChildControlFd);
    }
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  if (childStdout >= 0) close(childStdout);
  close(err.write);
  child->stdoutFd_ = out.read;
  child->stderrFd_ = options.stderrReaderClosed ? -1 : err.read;
  if (sideChannels) {
    close(records.write);
    close(control.read);
    child->recordFd_ = records.read;
    child->controlFd_ = control.write;
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (!exit_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(recordFd_);
  closeFd(controlFd_);
}

void ChildProcess::pump(milliseconds timeout) {
  pollfd fds[3];
  std::string* sinks[3];
  int* owners[3];
  nfds_t count = 0;
  auto watch = [&](int& fd, std::string& sink) {
    if (fd < 0) return;
    fds[count] = pollfd{fd, POLLIN, 0};
    sinks[count] = &sink;
    owners[count] = &fd;
    ++count;
  };
  if (drainStdout_) watch(stdoutFd_, stdout_);
  watch(stderrFd_, stderr_);
  watch(recordFd_, records_);
  // Poll in short slices so a child that ends is noticed even while its pipes stay open
  // (a grandchild or a thread may still hold them).
  const int sliceMs = static_cast<int>(std::min<long long>(timeout.count(), 20));
  if (poll(fds, count, sliceMs) > 0) {
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) readSome(*owners[i], *sinks[i]);
    }
  }
}

bool ChildProcess::reap(bool block) {
  if (exit_) return true;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  ChildExit result;
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  exit_ = result;
  return true;
}

bool ChildProcess::waitUntil(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (exit_ && stdoutFd_ < 0 && stderrFd_ < 0 && recordFd_ < 0) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pump(left);
    if (!exit_ && reap(false)) {
      // Collect what the child left in its pipes before judging the condition again.
      for (int i = 0; i < 50 && (stderrFd_ >= 0 || recordFd_ >= 0 || (drainStdout_ && stdoutFd_ >= 0)); ++i) {
        pump(milliseconds(20));
      }
    }
  }
}

bool ChildProcess::waitForStderr(std::string_view text, milliseconds timeout) {
  return waitUntil([&] { return stderr_.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::waitForRecord(std::string_view text, milliseconds timeout) {
  return waitUntil([&] { return records_.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::waitForStdoutBytes(std::size_t bytes, milliseconds timeout) {
  return waitUntil([&] { return stdout_.size() >= bytes; }, timeout);
}

std::optional<ChildExit> ChildProcess::waitForExit(milliseconds timeout) {
  waitUntil([&] { return exit_.has_value() && stderrFd_ < 0 && (stdoutFd_ < 0 || !drainStdout_); }, timeout);
  if (!exit_) {
    kill(pid_, SIGKILL);
    reap(true);
    return std::nullopt;
  }
  return exit_;
}

void ChildProcess::sendSignal(int signal) { kill(pid_, signal); }

void ChildProcess::sendControl(char byte) {
  if (controlFd_ >= 0 && write(controlFd_, &byte, 1) != 1) closeFd(controlFd_);
}

void ChildProcess::closeStdout() { closeFd(stdoutFd_); }

#if defined(__APPLE__)
// Darwin has no F_GETPIPE_SZ; its pipes grow from 16 to 64 KiB as writes need. fstat of a
// pipe gives the buffer's present size as st_blksize and the unread bytes as st_size.
bool ChildProcess::stdoutPipeFull() const {
  if (stdoutFd_ < 0) return false;
  struct stat status {};
  if (fstat(stdoutFd_, &status) != 0 || status.st_blksize <= 0) return false;
  return status.st_size >= status.st_blksize - 4096;
}
#else
bool ChildProcess::stdoutPipeFull() const {
  if (stdoutFd_ < 0) return false;
  int unread = 0;
  const int capacity = fcntl(stdoutFd_, F_GETPIPE_SZ);
  if (capacity <= 0 || ioctl(stdoutFd_, FIONREAD, &unread) != 0) return false;
  return unread >= capacity - 4096;
}
#endif

bool ChildProcess::someThreadSleepsIn(std::string_view kernelFunction) const {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool sleeps = false;
  const std::string mainThread = std::to_string(pid_);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name == mainThread) continue;
    std::ifstream wchan(tasks + "/" + entry->d_name + "/wchan");
    std::string where;
    if (wchan >> where && where.find(kernelFunction) != std::string::npos) sleeps = true;
  }
  closedir(dir);
  return sleeps;
}

}  // namespace testing_support
