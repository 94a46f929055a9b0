#include "platform/pulse/devices/follower_core.h"

#include <algorithm>
#include <utility>

#include "platform/pulse/devices/sink_chains.h"

namespace pulse {

FollowerCore::FollowerCore(Settings settings, FollowerCommands& commands, Time now)
    : settings_(std::move(settings)), commands_(commands), watchdog_(now) {}

// --- The connection and the first look -------------------------------------------------

void FollowerCore::connected(Time, std::uint32_t ownClient) {
  if (state_ != State::kConnecting) return;
  ownClient_ = ownClient;
  state_ = State::kStarting;
  busy_ = true;
  commands_.takeSnapshot();
}

void FollowerCore::connectFailed(Time, const std::string& description) { finishStart(description); }

void FollowerCore::connectionLost(Time, const std::string& description) { stop(description); }

void FollowerCore::devicesChanged(Time) { lookAgain(); }

void FollowerCore::snapshotTaken(Time now, const SinkSnapshot& snapshot) {
  if (state_ == State::kStarting && !live_) {
    const SinkEntry* const sink = snapshot.byIndex(settings_.startSinkIndex);
    if (sink == nullptr) return finishStart(settings_.noSuchSinkText);  // gone since the content query
    lastSnapshot_ = snapshot;
    live_ = Live{openTap(*sink)};
    return scheduleWakeUp();
  }
  if (!running()) return;
  lastSnapshot_ = snapshot;
  followDefault(now, snapshot);
  if (running()) chooseOthers(now);
  scheduleWakeUp();
}

void FollowerCore::snapshotFailed(Time now, const std::string& description) {
  if (state_ == State::kStarting) return finishStart(description);
  if (!running()) return;
  // A quiet stream, and now a server that stopped answering too.
  if (std::exchange(reopenWanted_, false) && watchdog_.reopenFailed(now)) return stop(kNotAnsweringText);
  // Otherwise the connection is going; its own event reports that.
  settle();
}

// --- Following the default --------------------------------------------------------------

void FollowerCore::followDefault(Time now, const SinkSnapshot& snapshot) {
  // The pacer is where the default's audio ends up: a virtual default (a remap or an
  // equaliser) passes its audio on to a real device, which is heard there.
  const SinkEntry* target = snapshot.defaultSink();
  if (target != nullptr) target = &finalDestination(snapshot, *target, ownClient_);
  const bool reopen = std::exchange(reopenWanted_, false);
  if (live_) {
    const bool moving = target != nullptr && target->name != live_->tap.sink.name;
    // Still recording: move only to a real default that is somewhere else, or open a quiet
    // stream afresh where it is. Either new stream answers for the quiet one.
    if (!moving && !reopen) return settle();
    return openPending(moving ? *target : live_->tap.sink, reopen);
  }
  // The quiet stream has gone meanwhile; whatever comes next starts the watch afresh.
  if (reopen) watchdog_.reopenFailed(now);
  // The tapped sink is gone. Without a named default (PipeWire may name none for a moment)
  // any sink that is left will do; when none is left, wait a while for one to appear.
  if (target == nullptr && !snapshot.sinks.empty()) target = &finalDestination(snapshot, snapshot.sinks.front(), ownClient_);
  if (target == nullptr) {
    if (!successorDeadline_) successorDeadline_ = now + kSuccessorTimeLimit;
    return settle();
  }
  live_ = Live{openTap(*target)};
  scheduleWakeUp();
}

FollowerCore::Tap FollowerCore::openTap(const SinkEntry& sink) {
  Tap tap{nextTap_++, sink};
  commands_.openPacer(tap.id, tap.sink);
  return tap;
}

void FollowerCore::openPending(const SinkEntry& sink, bool answersStall) {
  // PipeWire's session manager may leave a new stream unlinked when the old one leaves at
  // the same moment, so the old one stays until the new one's audio flows. A successor that
  // has not delivered yet is not the pacer either, so that stays as it is.
  //
  // A move that replaces a fresh stream still opening inherits its answer to the watchdog.
  const bool inherited = pending_ && pending_->answersStall;
  retire(pending_);
  pending_ = Pending{.tap = openTap(sink), .answersStall = answersStall || inherited};
  if (state_ == State::kFollowing) state_ = State::kMoving;
  scheduleWakeUp();
}

void FollowerCore::lookAgain() {
  if (!running()) return;
  if (busy_) {
    again_ = true;
    return;
  }
  busy_ = true;
  again_ = false;
  commands_.takeSnapshot();
}

void FollowerCore::settle() {
  busy_ = false;
  if (again_) lookAgain();
}

// --- The pacer's streams ----------------------------------------------------------------

void FollowerCore::pacerReady(Time now, std::uint64_t tap) {
  if (carries(pending_, tap)) {
    // It counts once its audio flows; ready but silent, it must not hold the move up for good.
    pending_->firstAudioBy = now + kFirstAudioTimeLimit;
    return scheduleWakeUp();
  }
  if (!carries(live_, tap)) return;
  live_->ready = true;
  failedOpensInARow_ = 0;
  successorDeadline_.reset();
  if (state_ == State::kStarting) {
    state_ = State::kFollowing;
    commands_.started(std::nullopt);
    // Device events that came while the stream was opening were not acted on: the default
    // may have moved since the first look.
    again_ = true;
    nextTick_ = now + StallWatchdog::kTickInterval;
  }
  updateWatching(now);
  settle();
  scheduleWakeUp();
}

void FollowerCore::pacerChunk(Time now, std::uint64_t tap) {
  if (state_ == State::kStopped) return;
  if (carries(pending_, tap)) promotePending(now);
  if (!carries(live_, tap)) return;
  watchdog_.audioArrived(now);
  if (!live_->flowing) {
    live_->flowing = true;
    heardPacerFrom(now);
    if (state_ == State::kBetweenDevices) {
      // A successor is the pacer from its first chunk on.
      state_ = State::kFollowing;
      chooseOthers(now);
    }
  }
}

void FollowerCore::promotePending(Time now) {
  // The old pacer keeps recording its sink until that sink's own mixed-in stream delivers
  // (chooseOthers() opens it now); one that recorded where the new one does is done.
  retire(leaving_);
  if (live_ && live_->tap.sink.name != pending_->tap.sink.name) {
    leaving_ = Leaving{.tap = live_->tap, .deadline = now + kFirstAudioTimeLimit};
    live_.reset();  // not retired: its stream records on as leaving_
  } else {
    retire(live_);
  }
  const bool answersStall = pending_->answersStall;
  live_ = Live{.tap = pending_->tap, .ready = true, .flowing = true};  // its first chunk is what promotes it
  pending_.reset();
  heardPacerFrom(now);
  state_ = State::kFollowing;
  failedOpensInARow_ = 0;
  if (answersStall) watchdog_.reopenSucceeded(now);
  updateWatching(now);
  chooseOthers(now);
  settle();
  scheduleWakeUp();
}

void FollowerCore::pacerSuspended(Time now, std::uint64_t tap, bool suspended) {
  if (!carries(live_, tap)) return;
  live_->suspended = suspended;
  updateWatching(now);
  scheduleWakeUp();
}

void FollowerCore::pacerFailed(Time now, std::uint64_t tap, const std::string& description, bool connectionUp) {
  if (carries(leaving_, tap) && connectionUp) return retire(leaving_);
  if (!carries(live_, tap) && !carries(pending_, tap)) return;
  lastLoss_ = description;
  if (state_ == State::kStarting) return finishStart(description);
  // A dead connection ends the capture; only a lost device is ours to mend.
  if (!connectionUp) return stop(description);
  if (carries(pending_, tap)) pendingFailed(now, description);
  else liveFailed(now, description);
  scheduleWakeUp();
}

void FollowerCore::pendingFailed(Time now, const std::string& description) {
  const bool answersStall = pending_->answersStall;
  retire(pending_);
  if (state_ == State::kMoving) state_ = State::kFollowing;
  busy_ = false;
  // The fresh stream on a device that went quiet is quiet too: nothing left to try.
  if (answersStall && watchdog_.reopenFailed(now)) return stop(description);
  if (++failedOpensInARow_ < kMaxFailedOpensInARow) return lookAgain();
  // The new device keeps refusing us: stay where we are, or give up if that is gone too.
  if (!live_) return stop(description);
  failedOpensInARow_ = 0;
  settle();
}

void FollowerCore::liveFailed(Time now, const std::string& description) {
  const bool wasOpening = !live_->ready;
  retire(live_);
  state_ = State::kBetweenDevices;
  updateWatching(now);
  if (pending_) return;  // its first chunk makes it the live one
  if (wasOpening) {
    // The open we were waiting for failed (its sink went meanwhile): look again.
    if (++failedOpensInARow_ >= kMaxFailedOpensInARow) return stop(description);
    busy_ = false;
  }
  lookAgain();
}

// --- The watchdog -----------------------------------------------------------------------

void FollowerCore::updateWatching(Time now) {
  watchdog_.setWatching(live_ && live_->ready && !live_->suspended, now);
}

void FollowerCore::probeAnswered(Time now, bool answered) {
  if (!running()) return;
  if (!answered) return stop(kNotAnsweringText);
  if (watchdog_.serverAnswered(now) != StallWatchdog::Action::kReopenStream) return;
  // The server is alive but our stream is not: open a fresh one beside it (the usual make
  // before break), and let that stream's outcome decide.
  reopenWanted_ = true;
  lookAgain();
}

void FollowerCore::timeReached(Time now) {
  wakeUp_.reset();
  if (pending_ && pending_->firstAudioBy && now >= *pending_->firstAudioBy) {
    pacerFailed(now, pending_->tap.id, kFirstAudioTimeLimitText, true);
  }
  // A successor still opening has its own time limit; only with none is the capture lost.
  if (successorDeadline_ && now >= *successorDeadline_) {
    successorDeadline_.reset();
    if (!live_ && !pending_) stop(lastLoss_);
  }
  if (running() && nextTick_ && now >= *nextTick_) {
    // A tick this late: the program was stopped, and its timer and the streams' backlog
    // wait together. Judged first, the backlog's quiet could get the pacer reopened and
    // the audio it still holds thrown away (a 3 s pause of the program once lost 2.3 s of
    // the default device's audio, and none of the other sink's, on a loaded machine).
    if (now - *nextTick_ >= StallWatchdog::kLateTick) watchdog_.didNotRunUntil(now);
    nextTick_ = now + StallWatchdog::kTickInterval;
    if (watchdog_.tick(now) == StallWatchdog::Action::kProbeServer) commands_.probeServer();
  }
  if (leaving_ && now >= leaving_->deadline) {
    // Its sink's own stream never came: it is heard no longer than the time limit allows.
    retire(leaving_);
  }
  if (pacerSettles_ && now >= *pacerSettles_) {
    // The new pacer's dates hold: the stream that heard its sink beside it until now goes.
    pacerSettles_.reset();
    const std::string pacer = pacerSinkName();
    if (std::any_of(others_.begin(), others_.end(), [&pacer](const MixedSink& other) { return other.sink.name == pacer; })) {
      chooseOthers(now);
    }
  }
  if (running() && !retries_.empty()) {
    const bool due = std::any_of(retries_.begin(), retries_.end(), [now](const auto& entry) {
      return entry.second.at != Time::max() && now >= entry.second.at;
    });
    if (due) chooseOthers(now);
  }
  scheduleWakeUp();
}

// --- Start, stop and time ---------------------------------------------------------------

void FollowerCore::finishStart(const std::string& error) {
  if (state_ != State::kConnecting && state_ != State::kStarting) return;
  state_ = State::kStopped;
  retire(live_);
  commands_.started(error);
}

void FollowerCore::stop(const std::string& description) {
  if (state_ == State::kConnecting || state_ == State::kStarting) return finishStart(description);
  if (state_ == State::kStopped) return;
  state_ = State::kStopped;
  pacerSettles_.reset();
  successorDeadline_.reset();
  nextTick_.reset();
  retire(pending_);
  retire(leaving_);
  retire(live_);
  commands_.stopped(description);
}

void FollowerCore::heardPacerFrom(Time now) {
  pacerSettles_ = now + kTakeOverAfter;
}

void FollowerCore::scheduleWakeUp() {
  std::optional<Time> earliest;
  const auto consider = [&earliest](const std::optional<Time>& when) {
    if (when && (!earliest || *when < *earliest)) earliest = when;
  };
  if (state_ != State::kStopped) {
    if (pending_) consider(pending_->firstAudioBy);
    consider(successorDeadline_);
    if (leaving_) consider(leaving_->deadline);
    consider(pacerSettles_);
    consider(nextTick_);
    for (const auto& [index, retry] : retries_) {
      if (retry.at != Time::max()) consider(retry.at);
    }
  }
  if (!earliest || earliest == wakeUp_) return;
  wakeUp_ = earliest;
  commands_.wakeAt(*earliest);
}

std::string FollowerCore::pacerSinkName() const {
  const bool delivers = live_ && (state_ == State::kFollowing || state_ == State::kMoving);
  return delivers ? live_->tap.sink.name : std::string();
}

}  // namespace pulse
