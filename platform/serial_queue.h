// A serial queue: runs submitted tasks one at a time, in submission order, on a worker
// thread of its own. Thread-safe: any thread may submit. The worker starts with the first
// task, and a queue lives as long as the process (it is never torn down while tasks run).
// The worker runs with the signal mask of the thread that made the queue, whichever thread
// submits first: a task that writes to a closed pipe must meet SIGPIPE as the process
// received it, not a mask some library thread happened to have.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ring_queue.h"

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Queues `task`; returns at once.
  void async(std::function<void()> task);
  // True on the queue's own worker thread, for assertions.
  bool isCurrent() const;

 private:
  void runTasks();

  const std::string label_;
  sigset_t creatorSignalMask_;
  std::mutex mutex_;
  std::condition_variable wake_;
  RingQueue<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread worker_;                       // started by the first async()
  std::thread::id workerId_;                 // written before the worker starts any task
};
