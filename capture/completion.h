// A one-shot rendezvous between a platform completion callback and the start-up task that
// awaits it. The callback may run on any thread, before or after the task starts waiting.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

template <typename Result>
class Completion {
 public:
  // Called once, from the completion callback.
  void resume(Result result) {
    // Notify under the lock: the awaiting task destroys this object as soon as it sees the
    // result, so nothing may touch it after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    result_.emplace(std::move(result));
    ready_.notify_one();
  }

  // Called by the awaiting task. Suspends it until resume(); without a time limit, as a
  // platform that never answers leaves start-up waiting until a signal ends the process.
  Result await() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result> result_;  // guarded by mutex_
};
