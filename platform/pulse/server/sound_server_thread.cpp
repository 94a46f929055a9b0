#include "platform/pulse/server/sound_server_thread.h"

#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/monotonic_clock.h"
#include "platform/pulse/server/without_unwinding.h"

namespace pulse {

struct SoundServerThread::Loop {
  pa_threaded_mainloop* mainloop = nullptr;
};

namespace {

// A posted task travels to the loop thread on the heap and is freed after it ran.
void runPostedTask(pa_mainloop_api*, void* task) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(task));
  // The last line of defence: a task that needs memory takes its own way out when there is
  // none; one that did not would otherwise unwind through libpulse and abort.
  withoutUnwinding([&owned] { (*owned)(); }, [] {});
}

}  // namespace

SoundServerThread& SoundServerThread::instance() {
  // Built once, thread-safely, and deliberately leaked: the loop thread runs until the
  // process ends, and tearing it down under a running capture would only add risk.
  static SoundServerThread* const thread = new SoundServerThread();
  return *thread;
}

SoundServerThread::SoundServerThread() : loop_(new Loop) {
  loop_->mainloop = pa_threaded_mainloop_new();
  // Without a loop there is no way to reach any sound server; nothing sensible remains.
  if (loop_->mainloop == nullptr || pa_threaded_mainloop_start(loop_->mainloop) < 0) std::abort();
}

void SoundServerThread::post(std::function<void()> task) {
  auto* heapTask = new std::function<void()>(std::move(task));
  pa_mainloop_api* const loopApi = pa_threaded_mainloop_get_api(loop_->mainloop);
  if (isCurrent()) {
    // Already inside the loop (a libpulse callback): taking the lock here would abort.
    pa_mainloop_api_once(loopApi, runPostedTask, heapTask);
    return;
  }
  // Other threads must hold the loop's lock while they touch it; the lock is held only for
  // the enqueue, never while the task runs.
  pa_threaded_mainloop_lock(loop_->mainloop);
  pa_mainloop_api_once(loopApi, runPostedTask, heapTask);
  pa_threaded_mainloop_unlock(loop_->mainloop);
}

bool SoundServerThread::isCurrent() const { return pa_threaded_mainloop_in_thread(loop_->mainloop) != 0; }

pa_mainloop_api* SoundServerThread::api() const {
  assert(isCurrent() && "the loop's interface is for the sound-server thread");
  return pa_threaded_mainloop_get_api(loop_->mainloop);
}

std::chrono::microseconds monotonicNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(MonotonicClock::now().time_since_epoch());
}

void OneShotTimer::arm(pa_context* context, std::chrono::milliseconds delay) {
  // The monotonic clock: a wall-clock step must neither fire nor postpone a time limit.
  armAt(context, std::chrono::microseconds(pa_rtclock_now()) + delay);
}

void OneShotTimer::armAt(pa_context* context, std::chrono::microseconds when) {
  // pa_rtclock_now() reads CLOCK_MONOTONIC, the program's own clock on Linux.
  const auto usec = static_cast<pa_usec_t>(std::max<std::int64_t>(when.count(), 1));
  if (event_ != nullptr) {
    pa_context_rttime_restart(context, event_, usec);
  } else {
    event_ = pa_context_rttime_new(context, usec, expiredTrampoline, this);
  }
  armed_ = event_ != nullptr;
}

void OneShotTimer::cancel() {
  armed_ = false;
  if (event_ == nullptr) return;
  pa_mainloop_api* const loopApi = SoundServerThread::instance().api();
  loopApi->time_free(event_);
  event_ = nullptr;
}

void OneShotTimer::expiredTrampoline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  // As for posted tasks: each owner handles running out of memory; this only stops an abort.
  auto* timer = static_cast<OneShotTimer*>(self);
  withoutUnwinding([timer] { timer->expired(); }, [] {});
}

void OneShotTimer::expired() {
  // The loop disabled the event as it fired; it stays for the next arming.
  armed_ = false;
  onExpiry_();
}

}  // namespace pulse
