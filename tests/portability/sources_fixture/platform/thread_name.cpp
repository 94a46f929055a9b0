// Passes: each OS's call in the branch only that OS compiles, nested conditions included.
#include <pthread.h>

void nameThisThread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#if defined(__x86_64__)
  const int cpu = sched_getcpu();
#endif
#else
  const int unnamed = prctl(PR_SET_NAME, name);
#endif
#ifdef __linux__
  #include <sys/prctl.h>
#endif
#ifndef __APPLE__
  pthread_setname_np(pthread_self(), name);
#endif
}
