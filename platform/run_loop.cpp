#include "platform/run_loop.h"

#include <unistd.h>

void runMainRunLoop() {
  // The main thread has nothing left to do: everything happens on other threads and in
  // signal handlers. pause() sleeps without spinning and wakes only for a signal.
  for (;;) pause();
}
