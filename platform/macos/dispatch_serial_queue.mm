// The serial queue on macOS: a serial dispatch queue, which ScreenCaptureKit can deliver
// sample buffers on directly.
#include <dispatch/dispatch.h>

#include <memory>
#include <utility>

#include "platform/serial_queue.h"

namespace {

void runOwnedTask(void* context) {
  const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(context));
  (*task)();
}

void doNothing(void*) {}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  dispatch_queue_t queue = dispatch_queue_create(label_.c_str(), DISPATCH_QUEUE_SERIAL);
  // The queue's own address marks its tasks, which is how isCurrent() knows them.
  dispatch_queue_set_specific(queue, this, this, nullptr);
  dispatchQueue_ = (__bridge_retained void*)queue;
}

SerialQueue::~SerialQueue() {
  dispatch_queue_t queue = (__bridge_transfer dispatch_queue_t)dispatchQueue_;
  // As on Linux, the tasks already queued run before the queue goes: an empty task queued
  // behind them and waited for.
  dispatch_sync_f(queue, nullptr, doNothing);
}

void SerialQueue::async(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  dispatch_async_f((__bridge dispatch_queue_t)dispatchQueue_, owned, runOwnedTask);
}

bool SerialQueue::isCurrent() const {
  return dispatch_get_specific(this) == static_cast<const void*>(this);
}
