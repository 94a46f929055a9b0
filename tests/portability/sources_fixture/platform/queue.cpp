// Breaks: Linux's two-argument thread naming outside a Linux branch (line 10), on both
// sides of a test a Mac may take either way (line 13), and a clock Darwin lacks (line 15).
// Darwin has CLOCK_MONOTONIC_RAW (line 16).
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
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
}
