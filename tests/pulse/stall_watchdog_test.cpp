// The watchdog's ladder on scripted timelines: each case is what the capture saw and when,
// and what the watchdog must answer at each step.
#include "platform/pulse/devices/stall_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pulse {
namespace {

using Action = StallWatchdog::Action;

// kTick, kAnswer and kReopenFailed call methods whose return value is checked against the step;
// the other five only feed the watchdog, so their effect shows in a later checked step. For
// kDidNotRun the step's time is the moment the pause ended, not its length.
enum class Event { kAudio, kTick, kAnswer, kReopenOk, kReopenFailed, kWatch, kUnwatch, kDidNotRun };

// Times count from the start of the timeline and are not gaps since the step before. Steps are
// applied in list order; nothing sorts them or checks that the times rise.
struct Step {
  Event event;
  double seconds;
  // kTick and kAnswer: the action expected; kReopenFailed: whether to give up.
  Action action = Action::kNone;
  // Read for kReopenFailed alone. The cases expect false when audio came during the reopening or
  // when watching had ended before the failure, and true when the stream had stayed quiet
  // throughout.
  bool giveUp = false;
};

struct Timeline {
  const char* name;
  std::vector<Step> steps;
};

// Turns scripted seconds into whole microseconds: 1.5 becomes 1500000, and the cast drops anything
// finer.
StallWatchdog::Time at(double seconds) { return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)); }

// The checks compare these words instead of the enum values, so a failure reads as text. Each
// action needs wording of its own, or a mix-up between two of them would pass.
const char* nameOf(Action action) {
  switch (action) {
    case Action::kNone: return "none";
    case Action::kProbeServer: return "probe the server";
    case Action::kReopenStream: return "reopen the stream";
  }
  return "?";
}

// Expected times follow from a quiet limit of 2 s that starts over at each sign of life: audio at
// 1.6 puts the probe at 3.6, a successful reopen at 2.5 puts it at 4.5, and watching resumed at
// 10.0 puts it at 12.0. A changed limit therefore means new numbers in many cases. The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
const Timeline kTimelines[] = {
    {"QuietForTwoSecondsAsksTheServerOnce",
     {{Event::kAudio, 0.0},
      {Event::kTick, 1.99, Action::kNone},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kTick, 2.25, Action::kNone},  // the probe is in flight
      {Event::kTick, 6.0, Action::kNone}}},
    {"AHiccupShorterThanTheLimitIsRiddenOut",
     {{Event::kAudio, 0.0},
      {Event::kTick, 1.5, Action::kNone},
      {Event::kAudio, 1.6},  // the backlog arrives
      {Event::kTick, 3.5, Action::kNone},
      {Event::kTick, 3.6, Action::kProbeServer}}},
    {"ASlowServerSendsItsBacklogBeforeItsAnswer",
     {{Event::kAudio, 0.0},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kAudio, 3.0},
      {Event::kAnswer, 3.0, Action::kNone},
      {Event::kTick, 4.9, Action::kNone},
      {Event::kTick, 5.0, Action::kProbeServer}}},  // watching again, from the backlog on
    {"AnAnsweringServerWithAQuietStreamGetsAFreshStream",
     {{Event::kAudio, 0.0},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kAnswer, 2.1, Action::kReopenStream},
      {Event::kTick, 3.0, Action::kNone},  // the fresh stream is opening
      {Event::kReopenOk, 2.5},
      {Event::kTick, 4.4, Action::kNone},
      {Event::kTick, 4.5, Action::kProbeServer}}},
    {"AFreshStreamThatStaysQuietGivesUp",
     {{Event::kAudio, 0.0},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kAnswer, 2.1, Action::kReopenStream},
      {Event::kReopenFailed, 7.1, Action::kNone, true}}},
    {"TheOldStreamCameBackWhileTheFreshOneFailed",
     {{Event::kAudio, 0.0},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kAnswer, 2.1, Action::kReopenStream},
      {Event::kAudio, 7.0},
      {Event::kReopenFailed, 7.1, Action::kNone, false},
      {Event::kTick, 8.9, Action::kNone},
      {Event::kTick, 9.0, Action::kProbeServer}}},
    {"SuspendedTimeDoesNotCount",
     {{Event::kAudio, 0.0},
      {Event::kUnwatch, 0.5},
      {Event::kTick, 10.0, Action::kNone},
      {Event::kWatch, 10.0},
      {Event::kTick, 11.9, Action::kNone},
      {Event::kTick, 12.0, Action::kProbeServer}}},
    {"TicksWhileNotWatchingRestartTheQuietTime",
     {{Event::kAudio, 0.0},
      {Event::kUnwatch, 1.0},
      {Event::kTick, 5.0, Action::kNone},
      {Event::kWatch, 5.0},
      {Event::kTick, 6.0, Action::kNone}}},
    {"AStreamThatStoppedBeingWatchedIsNotReopened",
     {{Event::kAudio, 0.0},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kUnwatch, 2.5},  // the device was suspended meanwhile
      {Event::kAnswer, 3.0, Action::kNone}}},
    {"TimeThisProcessDidNotRunDoesNotCount",
     {{Event::kAudio, 0.0},
      {Event::kDidNotRun, 3.0},  // stopped for 3 s: its backlog is still to be read
      {Event::kTick, 3.0, Action::kNone},
      {Event::kTick, 4.9, Action::kNone},
      {Event::kTick, 5.0, Action::kProbeServer}}},  // quiet for 2 s of its own running time
    {"AStepAlreadyTakenGoesOnAfterAPause",
     {{Event::kAudio, 0.0},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kDidNotRun, 5.0},
      {Event::kAnswer, 5.0, Action::kReopenStream}}},
    {"AFailedFreshStreamWithNoLiveStreamLeftIsNotAStall",
     {{Event::kAudio, 0.0},
      {Event::kTick, 2.0, Action::kProbeServer},
      {Event::kAnswer, 2.1, Action::kReopenStream},
      {Event::kUnwatch, 3.0},  // the device went; the follower looks for another
      {Event::kReopenFailed, 7.1, Action::kNone, false}}},
};

// Holds no state: the watchdog is built inside the test body, so no case inherits timing from
// another.
class StallWatchdogTimeline : public testing::TestWithParam<Timeline> {};

TEST_P(StallWatchdogTimeline, AnswersEachStepAsExpected) {
  StallWatchdog watchdog(at(0));
  for (const Step& step : GetParam().steps) {
    // One test body runs a whole timeline, so the source line of a failure would not tell which
    // step it was.
    const std::string where = "at " + std::to_string(step.seconds) + " s";
    switch (step.event) {
      case Event::kAudio: watchdog.audioArrived(at(step.seconds)); break;
      case Event::kWatch: watchdog.setWatching(true, at(step.seconds)); break;
      case Event::kUnwatch: watchdog.setWatching(false, at(step.seconds)); break;
      case Event::kReopenOk: watchdog.reopenSucceeded(at(step.seconds)); break;
      case Event::kDidNotRun: watchdog.didNotRunUntil(at(step.seconds)); break;
      case Event::kTick:
        // EXPECT lets the rest of the timeline run after a mismatch. The watchdog keeps the state
        // it reached, so later failures in the same case may merely follow from the first.
        EXPECT_STREQ(nameOf(watchdog.tick(at(step.seconds))), nameOf(step.action)) << "tick " << where;
        break;
      case Event::kAnswer:
        EXPECT_STREQ(nameOf(watchdog.serverAnswered(at(step.seconds))), nameOf(step.action)) << "answer " << where;
        break;
      case Event::kReopenFailed:
        EXPECT_EQ(watchdog.reopenFailed(at(step.seconds)), step.giveUp) << "failed reopen " << where;
        break;
    }
  }
}

// Makes one test per table entry, so a new timeline needs no change here. The lambda replaces the
// default index with the entry's name.
INSTANTIATE_TEST_SUITE_P(Ladder, StallWatchdogTimeline, testing::ValuesIn(kTimelines),
                         [](const testing::TestParamInfo<Timeline>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pulse
