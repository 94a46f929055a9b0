// Compiled, never linked: the calls check must name exactly the three calls marked
// "not allowed" below, and pass everything else this file asks of the system.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

// Declared here rather than through their headers, so that this file compiles on any
// system: the check reads names, and nothing here runs.
extern "C" int epoll_create1(int flags);
extern "C" int inotify_init1(int flags);
namespace pulse_only {
void connect();
}
int ownHelper(int value);

std::string describe(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);  // allowed, even as glibc's __snprintf_chk
  return std::string(text) + " " + std::to_string(ownHelper(value));  // the C++ library
}

int lastError() { return errno; }  // allowed: errno, whatever the C library calls it

void* block(std::size_t bytes) { return std::malloc(bytes); }  // allowed

int waitForEvents() { return epoll_create1(0) + inotify_init1(0); }  // not allowed: two Linux calls

void reachIntoTheBackend() { pulse_only::connect(); }  // not allowed: defined by no object given
