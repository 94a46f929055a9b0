#include "platform/background_task.h"

#include <pthread.h>

#include <cstdlib>
#include <memory>

namespace {

void* runTask(void* task) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(task));
  (*body)();
  return nullptr;
}

}  // namespace

void launchBackgroundTask(std::function<void()> body) {
  // Born detached: with a thread that is detached only after it starts, a signal that ends
  // the process in between finds a thread nobody will ever join (ThreadSanitizer reports
  // it as a leak, and the exit status changes).
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  // Without the start-up task the program can never capture anything.
  if (pthread_create(&thread, &attributes, runTask, task.get()) != 0) std::abort();
  task.release();  // the thread owns it now
  pthread_attr_destroy(&attributes);
}
