// Breaks: Linux's two-argument thread naming outside a Linux branch (line 11), on both
// sides of a test a Mac may take either way (line 14), and a clock Darwin lacks (line 16).
// Passes: Darwin's one-argument naming, commas inside its argument (line 17), and
// CLOCK_MONOTONIC_RAW, which Darwin has (line 18).
#include <pthread.h>
#include <time.h>

#include <string>

void startQueue(const std::string& label) {
  pthread_setname_np(pthread_self(), label.c_str());
#if defined(__x86_64__)
#else
  pthread_setname_np(pthread_self(), "queue");
#endif
  timespec now{}; clock_gettime(CLOCK_BOOTTIME, &now);
  pthread_setname_np(std::string(label, 0, 63).c_str());
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
}
