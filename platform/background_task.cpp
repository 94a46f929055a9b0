#include "platform/background_task.h"

#include <thread>

void launchBackgroundTask(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}
