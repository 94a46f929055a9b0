// A serial queue: runs submitted tasks one at a time, in submission order, on a worker
// thread of its own. Thread-safe: any thread may submit. The worker starts with the first
// task, and a queue lives as long as the process (it is never torn down while tasks run).
// The worker runs with the signal mask of the thread that made the queue, whichever thread
// submits first: a task that writes to a closed pipe must meet SIGPIPE as the process
// received it, not a mask some library thread happened to have.
//
// On macOS the queue is a serial dispatch queue (platform/macos/dispatch_serial_queue.mm),
// since ScreenCaptureKit delivers sample buffers on a dispatch queue it is given. Its
// tasks run on the system's worker threads, one at a time, with the masks those threads
// have: the stdout path does not rely on the mask (FileHandle ends the process by SIGPIPE
// whatever the mask).
#pragma once

// The dispatch form is the one on Apple systems; the macOS backend's type check on Linux
// asks for it too.
#if defined(__APPLE__) && !defined(TAP_SERIAL_QUEUE_ON_DISPATCH)
#define TAP_SERIAL_QUEUE_ON_DISPATCH 1
#endif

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
#if defined(TAP_SERIAL_QUEUE_ON_DISPATCH)
  // The dispatch_queue_t behind the queue, as an untyped pointer so that this header needs
  // no Apple header: platform/macos/ casts it back with __bridge. Valid while the queue lives.
  void* dispatchQueue() const { return dispatchQueue_; }
#endif

 private:
#if defined(TAP_SERIAL_QUEUE_ON_DISPATCH)
  const std::string label_;
  void* dispatchQueue_;  // a dispatch_queue_t retained once by the constructor
#else
  void runTasks();

  const std::string label_;
  sigset_t creatorSignalMask_;
  std::mutex mutex_;
  std::condition_variable wake_;
  RingQueue<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread worker_;                       // started by the first async()
  std::thread::id workerId_;                 // written before the worker starts any task
#endif
};
