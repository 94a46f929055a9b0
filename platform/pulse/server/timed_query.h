// A question to the sound server under a time limit, answered once.
//
// A query owns itself: made with new, it deletes itself when it reports, so the caller
// keeps nothing and a server that never answers leaks nothing. Each step's operation is
// tracked, so that when the time limit passes first it is cancelled (a cancelled operation
// never calls back) before timedOut() reports.
//
// Sound-server thread only.
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>

#include <chrono>

#include "platform/pulse/server/sound_server_thread.h"

namespace pulse {

class TimedQuery {
 public:
  TimedQuery(const TimedQuery&) = delete;
  TimedQuery& operator=(const TimedQuery&) = delete;

 protected:
  explicit TimedQuery(pa_context* context);
  virtual ~TimedQuery();  // releases the step in flight, if any

  // Starts the time limit; call before the first step.
  void arm(std::chrono::milliseconds timeLimit);
  // Keeps the next step's operation (the one before is released). False when the server
  // refused the step at once (null): pa_context_errno() says why.
  bool track(pa_operation* operation);
  // The time limit passed first; the step in flight is cancelled already. Must report and
  // delete the query.
  virtual void timedOut() = 0;

  pa_context* context() const { return context_; }

 private:
  pa_context* const context_;
  pa_operation* pending_ = nullptr;
  OneShotTimer timeLimit_;
};

}  // namespace pulse
