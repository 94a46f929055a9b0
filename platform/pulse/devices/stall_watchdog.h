// Decides when a capture that has gone quiet means a frozen sound server or a stuck stream.
//
// A running sink's monitor delivers every fragment, silence included, so audio that stops
// arriving is a fault, not a quiet meeting. The watchdog turns "no audio for a while" into
// a short ladder, each step taken only when the one before has not cured it:
//   1. quiet for kQuietLimit:        ask the server something small (kProbeServer);
//   2. the server answers:           reopen the stream on the same device (kReopenStream);
//   3. no answer, or the reopened stream stays quiet too: give up (the caller reports it).
// A hiccup shorter than kQuietLimit (a loaded machine) never reaches step 1, and audio that
// comes back at any step ends the ladder without a word.
//
// Time is what the caller passes in: the monotonic clock, which stops while the machine
// sleeps, so a laptop that suspends and resumes does not read as a silent stream. Time
// while the stream is suspended by the server, or while no stream is live at all (the
// follower is between devices, under time limits of its own), does not count either.
//
// No libpulse here: the follower drives it on the sound-server thread, the tests drive it
// with scripted times. Not thread-safe; one thread only.
#pragma once

#include <chrono>

namespace pulse {

class StallWatchdog {
 public:
  using Time = std::chrono::microseconds;  // on the monotonic clock

  // Quiet this long before the server is asked whether it still answers.
  static constexpr Time kQuietLimit = std::chrono::milliseconds(2000);
  // How often the caller should call tick(): the quiet limit is seen within this much.
  static constexpr Time kTickInterval = std::chrono::milliseconds(250);

  enum class Action { kNone, kProbeServer, kReopenStream };

  explicit StallWatchdog(Time now) : lastAudio_(now) {}

  // Audio arrived from the live stream.
  void audioArrived(Time now);
  // Whether time may count as quiet: false while the stream is suspended or no stream is
  // live. Turning it back on starts the quiet time afresh.
  void setWatching(bool watching, Time now);
  // Called every kTickInterval. kProbeServer: ask the server, then report the answer.
  Action tick(Time now);
  // A tick came this much later than asked for or more: this process did not run meanwhile.
  static constexpr Time kLateTick = std::chrono::milliseconds(1000);
  // This process did not run until `now` (stopped by a debugger or SIGSTOP, or starved): the
  // streams' backlog is still waiting to be read, so the quiet so far says nothing about
  // them and starts afresh. A step of the ladder already taken goes on.
  void didNotRunUntil(Time now);
  // The server answered the probe. kReopenStream when the stream is still quiet: reopen it
  // on the same device and report how that went.
  Action serverAnswered(Time now);
  // The reopened stream delivered audio: the stream is healthy again.
  void reopenSucceeded(Time now);
  // The reopened stream failed. True when the capture is still quiet and must be given up;
  // false when the old stream came back meanwhile.
  bool reopenFailed(Time now);

 private:
  enum class Step { kWatching, kProbing, kReopening };
  bool quietTooLong(Time now) const { return now - lastAudio_ >= kQuietLimit; }

  Step step_ = Step::kWatching;
  bool watching_ = true;
  Time lastAudio_;  // the last audio, or the last time quiet stopped counting
};

}  // namespace pulse
