/*
 * Loads and unloads a null sink over one PulseAudio client connection, at a steady pace, on a
 * thread the constructor starts and the destructor joins. Each cycle is a chain: run() asks for
 * the load, loaded() asks for the unload, and unloaded() marks the Cycle done. Those callbacks
 * fire only while iterateUntil() turns the main loop, so they share run()'s thread and Cycle needs
 * no lock; only the atomics cross threads.
 */
#include "tests/pulse/sink_churn.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <utility>

namespace pulse_test {

namespace {

// One cycle at a time: load, then unload what was loaded, then wait out the period.
struct Cycle {
  pa_context* context = nullptr;
  std::uint32_t module = PA_INVALID_INDEX;
  bool done = false;
  bool failed = false;
};

void unloaded(pa_context*, int success, void* data) {
  auto* cycle = static_cast<Cycle*>(data);
  cycle->failed = success == 0;
  cycle->done = true;
}

void loaded(pa_context* context, std::uint32_t index, void* data) {
  auto* cycle = static_cast<Cycle*>(data);
  if (index == PA_INVALID_INDEX) {
    cycle->failed = true;
    cycle->done = true;
    return;
  }
  pa_operation* operation = pa_context_unload_module(context, index, unloaded, cycle);
  if (operation == nullptr) {
    cycle->failed = true;
    cycle->done = true;
    return;
  }
  // Drops only our reference; the unload goes on and unloaded() is still called.
  pa_operation_unref(operation);
}

// Iterates `loop` until `done` or the context fails; false on failure.
template <typename Done>
bool iterateUntil(pa_mainloop* loop, pa_context* context, Done done) {
  while (!done()) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
  }
  return true;
}

}  // namespace

// The thread starts in the initialiser list, so thread_ must stay the last member: run() reads the
// others at once.
SinkChurn::SinkChurn(std::string serverPath, std::chrono::milliseconds period)
    : serverPath_(std::move(serverPath)), period_(period), thread_([this] { run(); }) {}

SinkChurn::~SinkChurn() {
  // Seen only between cycles, so the join can last through the current cycle and its sleep.
  stop_ = true;
  thread_.join();
}

void SinkChurn::run() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "sink-churn");
  const std::string server = "unix:" + serverPath_;
  bool ok = pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
            iterateUntil(loop, context, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
  auto next = std::chrono::steady_clock::now();
  while (ok && !stop_) {
    Cycle cycle{context};
    pa_operation* operation =
        pa_context_load_module(context, "module-null-sink", "sink_name=churn norewinds=1", loaded, &cycle);
    ok = operation != nullptr;
    if (operation != nullptr) pa_operation_unref(operation);
    ok = ok && iterateUntil(loop, context, [&] { return cycle.done; }) && !cycle.failed;
    if (ok) ++cycles_;
    // The pace is the scenario: a fixed rate of device events, not a condition to wait for.
    next += period_;
    // Deadlines count from the previous one, not from now: with a 20 ms period, a 30 ms cycle is
    // followed by no sleep and the next cycle catches up.
    std::this_thread::sleep_until(next);
  }
  failed_ = !ok && !stop_;
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}

}  // namespace pulse_test
