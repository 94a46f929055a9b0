#include "platform/pulse/server/timed_query.h"

namespace pulse {

TimedQuery::TimedQuery(pa_context* context)
    : context_(context), timeLimit_([this] {
        if (pending_ != nullptr) pa_operation_cancel(pending_);
        timedOut();
      }) {}

TimedQuery::~TimedQuery() {
  if (pending_ != nullptr) pa_operation_unref(pending_);
}

void TimedQuery::arm(std::chrono::milliseconds timeLimit) { timeLimit_.arm(context_, timeLimit); }

bool TimedQuery::track(pa_operation* operation) {
  if (pending_ != nullptr) pa_operation_unref(pending_);
  pending_ = operation;
  return operation != nullptr;
}

}  // namespace pulse
