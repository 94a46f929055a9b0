#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

void nameCurrentThread(std::string_view name) {
#if defined(__APPLE__)
  // Darwin's form names the calling thread only, and keeps 63 bytes and a NUL.
  pthread_setname_np(std::string(name.substr(0, 63)).c_str());
#elif defined(__linux__)
  // The kernel keeps 15 bytes and a NUL, and refuses a longer name outright (ERANGE)
  // rather than cut it, which would leave the thread with the name it had.
  pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
#else
  static_cast<void>(name);
#endif
}
