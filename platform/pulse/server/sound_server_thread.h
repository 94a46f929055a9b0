// The one thread that talks to the sound server: libpulse's threaded main loop, started on
// first use and kept for the rest of the process.
//
// Every libpulse object of the backend is touched on this thread only, inside callbacks or
// tasks posted here, so none of them needs a lock of its own. Other threads never call
// libpulse; they post() work instead.
#pragma once

#include <chrono>
#include <functional>

#include <pulse/context.h>
#include <pulse/mainloop-api.h>

namespace pulse {

class SoundServerThread {
 public:
  // Any thread. Starts the loop on first call; never destroyed (no clean-up at exit).
  static SoundServerThread& instance();

  // Any thread, including this one. Runs `task` later on the sound-server thread; returns
  // at once and never waits for the task.
  void post(std::function<void()> task);
  // True on the sound-server thread, for assertions.
  bool isCurrent() const;
  // Sound-server thread only: the loop's interface, for libpulse calls that need it.
  pa_mainloop_api* api() const;

 private:
  SoundServerThread();
  struct Loop;
  Loop* loop_;  // owned for the life of the process
};

// The program's monotonic clock (platform/monotonic_clock.h), since its epoch: the one time base of the backend and
// of the sample clock above it (CLOCK_MONOTONIC, which the loop's timers run on too). It
// stops while the machine sleeps, so a laptop's suspend never reads as time that passed.
// Any thread.
std::chrono::microseconds monotonicNow();

// A one-shot timer on the sound-server thread. Made, armed, cancelled and destroyed on that
// thread only; `onExpiry` runs there too, at most once per arm().
class OneShotTimer {
 public:
  explicit OneShotTimer(std::function<void()> onExpiry) : onExpiry_(std::move(onExpiry)) {}
  ~OneShotTimer() { cancel(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Fires `delay` from now on the monotonic clock of `context`'s loop.
  void arm(pa_context* context, std::chrono::milliseconds delay);
  // Fires at `when` on the monotonic clock (since its epoch). Armed again, the timer's one
  // event is moved rather than made anew, so a timer armed per chunk costs no allocation.
  void armAt(pa_context* context, std::chrono::microseconds when);
  void cancel();
  bool armed() const { return armed_; }

 private:
  static void expiredTrampoline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  void expired();

  std::function<void()> onExpiry_;
  pa_time_event* event_ = nullptr;  // kept after it fired, for the next arming
  bool armed_ = false;
};

}  // namespace pulse
