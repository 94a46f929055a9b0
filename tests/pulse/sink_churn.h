// A client that adds and removes a null sink over and over, as fast as asked (a desktop
// whose session manager creates and drops virtual devices in a storm), on a sound server of
// the test's own. Each add and remove is a device event for the program under test: its
// audio from sinks that stay must come through whole meanwhile.
//
// Made and stopped on the test's main thread; it talks to the server on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pulse_test {

class SinkChurn {
 public:
  // Starts at once: one sink added and removed every `period` on the server at `serverPath`.
  SinkChurn(std::string serverPath, std::chrono::milliseconds period);
  ~SinkChurn();  // stops, and waits for the thread
  SinkChurn(const SinkChurn&) = delete;
  SinkChurn& operator=(const SinkChurn&) = delete;

  // Whole add-and-remove cycles so far; false from failed() if the server refused one.
  int cycles() const { return cycles_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void run();

  const std::string serverPath_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cycles_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace pulse_test
