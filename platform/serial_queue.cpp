#include "platform/serial_queue.h"

#include <pthread.h>

#include <utility>

#include "platform/thread_name.h"

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  pthread_sigmask(SIG_SETMASK, nullptr, &creatorSignalMask_);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!worker_.joinable()) {
      // The id is set under the lock before the worker can take a task, so isCurrent()
      // never races with the worker's start.
      worker_ = std::thread([this] { runTasks(); });
      workerId_ = worker_.get_id();
    }
  }
  wake_.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == workerId_; }

void SerialQueue::runTasks() {
  pthread_sigmask(SIG_SETMASK, &creatorSignalMask_, nullptr);
  // Named after the queue rather than after whichever thread happened to start it, so a
  // profile or a debugger shows what the thread is.
  nameCurrentThread(label_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> task = tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before sleeping
    lock.lock();
  }
}
