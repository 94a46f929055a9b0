// Darwin's kernel, as far as a write's SIGPIPE goes, put in front of a Linux process with
// LD_PRELOAD: a write that fails with EPIPE raises SIGPIPE for the whole process (taken by
// any thread that does not block it, so a mask on the writing thread does not hold it off)
// unless its descriptor was told F_SETNOSIGPIPE, after which it only fails. Linux's own
// SIGPIPE for the writing thread still comes as well; a program that takes that one back
// sees the model's. kModelNoSigpipeCommand is Darwin's number for F_SETNOSIGPIPE, unused by
// Linux's fcntl; the program under test is built with it (TAP_NOSIGPIPE_COMMAND).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace {

constexpr int kModelNoSigpipeCommand = 73;
constexpr int kDescriptors = 1024;
std::atomic<bool> noSigpipe[kDescriptors];

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void raiseForTheProcess(int fd) {
  if (fd >= 0 && fd < kDescriptors && noSigpipe[fd].load()) return;
  const int saved = errno;
  kill(getpid(), SIGPIPE);
  errno = saved;
}

int modelFcntl(const char* name, int fd, int command, long argument) {
  if (command == kModelNoSigpipeCommand) {
    if (fd < 0 || fd >= kDescriptors) {
      errno = EBADF;
      return -1;
    }
    noSigpipe[fd].store(argument != 0);
    return 0;
  }
  using Fcntl = int (*)(int, int, ...);
  static const Fcntl real = next<Fcntl>(name);
  return real(fd, command, argument);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t bytes) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real = next<Write>("write");
  const ssize_t written = real(fd, data, bytes);
  if (written < 0 && errno == EPIPE) raiseForTheProcess(fd);
  return written;
}

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const long argument = va_arg(arguments, long);
  va_end(arguments);
  return modelFcntl("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const long argument = va_arg(arguments, long);
  va_end(arguments);
  return modelFcntl("fcntl64", fd, command, argument);
}

}  // extern "C"
