#include "platform/pulse/devices/stall_watchdog.h"

namespace pulse {

void StallWatchdog::audioArrived(Time now) { lastAudio_ = now; }

void StallWatchdog::setWatching(bool watching, Time now) {
  if (watching && !watching_) lastAudio_ = now;
  watching_ = watching;
}

void StallWatchdog::didNotRunUntil(Time now) {
  if (step_ == Step::kWatching) lastAudio_ = now;
}

StallWatchdog::Action StallWatchdog::tick(Time now) {
  // Suspended or between devices: the quiet is expected, so it starts afresh afterwards.
  if (!watching_) {
    lastAudio_ = now;
    return Action::kNone;
  }
  if (step_ != Step::kWatching || !quietTooLong(now)) return Action::kNone;
  step_ = Step::kProbing;
  return Action::kProbeServer;
}

StallWatchdog::Action StallWatchdog::serverAnswered(Time now) {
  if (step_ != Step::kProbing) return Action::kNone;
  // A server that was only slow sends its backlog before the answer: audio is flowing again.
  if (!watching_ || !quietTooLong(now)) {
    step_ = Step::kWatching;
    return Action::kNone;
  }
  step_ = Step::kReopening;
  return Action::kReopenStream;
}

void StallWatchdog::reopenSucceeded(Time now) {
  step_ = Step::kWatching;
  lastAudio_ = now;
}

bool StallWatchdog::reopenFailed(Time now) {
  step_ = Step::kWatching;
  return watching_ && quietTooLong(now);
}

}  // namespace pulse
