// The follower's decisions on scripted timelines, without a server: each row is a situation
// the real-server cases stage (a default switch, a storm of them, the only sink replaced,
// a stall, a refused stream, ...), as the events the core would see and when, with the
// commands it must give at each step and the state it must be in afterwards.
#include "platform/pulse/devices/follower_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pulse {
namespace {

using State = FollowerCore::State;
using Time = FollowerCore::Time;

Time at(double seconds) { return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)); }

// A snapshot written as "tapsink*,othersink,eq>othersink": sinks in the server's order,
// each with index = its place; '*' marks the default, '>' names the sink it forwards into.
SinkSnapshot snapshotOf(const std::string& spec) {
  SinkSnapshot snapshot;
  std::istringstream items(spec);
  std::string item;
  for (std::uint32_t index = 0; std::getline(items, item, ',');) {
    if (item.empty()) continue;
    SinkEntry sink;
    sink.index = index++;
    const auto arrow = item.find('>');
    if (arrow != std::string::npos) {
      sink.masterDevice = item.substr(arrow + 1);
      item.resize(arrow);
    }
    if (!item.empty() && item.back() == '*') {
      item.pop_back();
      snapshot.defaultSinkName = item;
    }
    sink.name = item;
    sink.monitorSource = item + ".monitor";
    snapshot.sinks.push_back(sink);
  }
  snapshot.serverName = "pulseaudio";
  return snapshot;
}

// Writes down every command, as text; remembers the wake-up asked for.
class CommandLog final : public FollowerCommands {
 public:
  void openPacer(std::uint64_t tap, const SinkEntry& sink) override { add("open " + std::to_string(tap) + " " + sink.name); }
  void retirePacer(std::uint64_t tap) override { add("retire " + std::to_string(tap)); }
  void takeSnapshot() override { add("look"); }
  void probeServer() override { add("probe"); }
  void recordOthers(const std::vector<MixedSink>& sinks) override {
    std::string line = "others";
    for (const MixedSink& sink : sinks) line += " " + sink.sink.name + "=" + std::to_string(sink.source);
    add(sinks.empty() ? "others none" : line);
  }
  void started(const std::optional<std::string>& error) override { add(error ? "failed to start: " + *error : "started"); }
  void stopped(const std::string& description) override { add("stopped: " + description); }
  void wakeAt(Time when) override { wakeUp = when; }

  void add(const std::string& command) { commands.push_back(command); }
  std::vector<std::string> commands;
  std::optional<Time> wakeUp;
};

enum class Event {
  kConnected, kConnectFailed, kLost, kChanged, kSnapshot, kSnapshotFailed,
  kReady, kChunk, kSuspended, kResumed, kFailed, kFailedWithConnection,
  kMixedChunk, kMixedFailed, kAnswered, kNoAnswer, kTime,
  kFlow,       // the stream delivers a 20 ms chunk every 20 ms since its last, up to this step
  kMixedFlow,  // the same for a mixed-in source
};

struct Step {
  double seconds;
  Event event;
  std::string text;  // kSnapshot: the sinks; failures: the description
  std::uint64_t id;  // the tap or source
  std::vector<std::string> commands;  // everything the core asks for, timers due first
  State state;
};

struct Timeline {
  const char* name;
  std::uint32_t startSink;
  std::vector<Step> steps;
};

// The usual start on sink 0 of `sinks`, recording the others beside it.
std::vector<Step> startOn(const std::string& sinks, const std::string& others) {
  return {{0.0, Event::kConnected, "", 0, {"look"}, State::kStarting},
          {0.0, Event::kSnapshot, sinks, 0, {"open 1 " + snapshotOf(sinks).sinks.at(0).name}, State::kStarting},
          {0.0, Event::kReady, "", 1, {"started", "look"}, State::kFollowing},
          {0.0, Event::kSnapshot, sinks, 0, {others}, State::kFollowing},
          {0.0, Event::kChunk, "", 1, {}, State::kFollowing}};
}

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

const char* const kKilled = "Entity killed";

const Timeline kTimelines[] = {
    {"StartsOnTheChosenSinkAndRecordsTheOthers", 0, startOn("tapsink*,othersink", "others othersink=1")},
    {"TheChosenSinkIsGoneBeforeItOpens", 7,
     {{0.0, Event::kConnected, "", 0, {"look"}, State::kStarting},
      {0.0, Event::kSnapshot, "tapsink*", 0, {"failed to start: No such entity"}, State::kStopped}}},
    {"NoServer", 0, {{0.0, Event::kConnectFailed, "Connection refused", 0, {"failed to start: Connection refused"}, State::kStopped}}},
    {"DefaultSwitched", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           // Make before break: the old stream delivers until the new one's first chunk,
           // and the new sink is still heard as one of the others meanwhile.
           {1.0, Event::kSnapshot, "tapsink,othersink*", 0, {"open 2 othersink", "others othersink=1"}, State::kMoving},
           {1.05, Event::kReady, "", 2, {}, State::kMoving},
           {1.05, Event::kFlow, "", 1, {}, State::kMoving},  // the old one delivers meanwhile
           // The sink left behind is one of the others now; the old pacer records it until
           // that sink's own stream has delivered for half a second, and the new sink's
           // mixed-in stream stays as long beside the new pacer, while new dates settle.
           {1.06, Event::kChunk, "", 2, {"others tapsink=2 othersink=1"}, State::kFollowing},
           {1.07, Event::kChunk, "", 1, {}, State::kFollowing},
           {1.08, Event::kMixedChunk, "", 2, {}, State::kFollowing},
           {1.5, Event::kFlow, "", 2, {}, State::kFollowing},
           {1.56, Event::kTime, "", 0, {"others tapsink=2"}, State::kFollowing},
           {1.56, Event::kMixedFlow, "", 2, {}, State::kFollowing},
           {1.58, Event::kMixedChunk, "", 2, {"retire 1"}, State::kFollowing}})},
    {"ASwitchStormIsFollowedOneLookAtATime", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink,othersink*", 0, {"open 2 othersink", "others othersink=1"}, State::kMoving},
           {1.01, Event::kChanged, "", 0, {}, State::kMoving},  // waits for the open under way
           {1.02, Event::kChanged, "", 0, {}, State::kMoving},
           {1.05, Event::kFlow, "", 1, {}, State::kMoving},
           {1.06, Event::kChunk, "", 2, {"others tapsink=2 othersink=1", "look"}, State::kFollowing},
           {1.07, Event::kSnapshot, "tapsink*,othersink", 0, {"open 3 tapsink", "others tapsink=2 othersink=1"},
            State::kMoving},
           {1.08, Event::kMixedChunk, "", 2, {}, State::kMoving},
           // Back on tapsink: the pacer that left it is done; othersink's mixed-in stream was
           // still there, and the pacer that leaves it records it beside that.
           {1.1, Event::kChunk, "", 3, {"retire 1", "others tapsink=2 othersink=1"}, State::kFollowing},
           {1.12, Event::kMixedChunk, "", 1, {}, State::kFollowing},
           {1.6, Event::kTime, "", 0, {"others othersink=1"}, State::kFollowing},
           {1.6, Event::kMixedFlow, "", 1, {}, State::kFollowing},
           {1.62, Event::kMixedChunk, "", 1, {"retire 2"}, State::kFollowing}})},
    {"AMoveBeforeTheLastOneWasTakenOverLetsTheOldestGo", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink,othersink*", 0, {"open 2 othersink", "others othersink=1"}, State::kMoving},
           {1.06, Event::kChunk, "", 2, {"others tapsink=2 othersink=1"}, State::kFollowing},
           {1.07, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.07, Event::kSnapshot, "tapsink*,othersink", 0, {"open 3 tapsink", "others tapsink=2 othersink=1"},
            State::kMoving},
           // Back on tapsink before its own stream delivered: the first pacer there is done.
           {1.1, Event::kChunk, "", 3, {"retire 1", "others tapsink=2 othersink=1"}, State::kFollowing}})},
    {"TheOldPacerGoesWhenItsSinkDoesOrAfterTheTimeLimit", 0,
     then(startOn("tapsink*,othersink,thirdsink", "others othersink=1 thirdsink=2"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink,othersink*,thirdsink", 0,
            {"open 2 othersink", "others othersink=1 thirdsink=2"}, State::kMoving},
           {1.06, Event::kChunk, "", 2, {"others tapsink=3 othersink=1 thirdsink=2"}, State::kFollowing},
           // Its sink went before its own stream delivered: nothing is left to record there.
           {1.2, Event::kSnapshot, "othersink*,thirdsink", 0, {"others othersink=1 thirdsink=2", "retire 1"},
            State::kFollowing},
           {1.56, Event::kTime, "", 0, {"others thirdsink=2"}, State::kFollowing},
           {1.6, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.6, Event::kSnapshot, "tapsink,othersink,thirdsink*", 0,
            {"open 3 thirdsink", "others tapsink=4 thirdsink=2"}, State::kMoving},
           {1.65, Event::kChunk, "", 3, {"others tapsink=4 othersink=5 thirdsink=2"}, State::kFollowing},
           {2.15, Event::kTime, "", 0, {"others tapsink=4 othersink=5"}, State::kFollowing},
           {6.6, Event::kFlow, "", 3, {}, State::kFollowing},
           // othersink's stream never delivered: its old pacer goes after 5 s.
           {6.65, Event::kFlow, "", 3, {"retire 2"}, State::kFollowing}})},
    {"TheDefaultChangedDuringStartUp", 0,
     {{0.0, Event::kConnected, "", 0, {"look"}, State::kStarting},
      {0.0, Event::kSnapshot, "tapsink*,othersink", 0, {"open 1 tapsink"}, State::kStarting},
      {0.01, Event::kChanged, "", 0, {}, State::kStarting},
      {0.02, Event::kReady, "", 1, {"started", "look"}, State::kFollowing},  // looks again at once
      {0.03, Event::kSnapshot, "tapsink,othersink*", 0, {"open 2 othersink", "others othersink=1"}, State::kMoving}}},
    {"TheOnlySinkIsReplaced", 0,
     then(startOn("tapsink*", "others none"),
          {{0.98, Event::kFlow, "", 1, {}, State::kFollowing},
           {1.0, Event::kFailed, kKilled, 1, {"retire 1", "look"}, State::kBetweenDevices},
           {1.0, Event::kSnapshot, "", 0, {"others none"}, State::kBetweenDevices},
           {3.0, Event::kChanged, "", 0, {"look"}, State::kBetweenDevices},
           // The successor's sink is heard as one of the others until its own stream flows.
           {3.0, Event::kSnapshot, "newsink*", 0, {"open 2 newsink", "others newsink=1"}, State::kBetweenDevices},
           {3.05, Event::kReady, "", 2, {}, State::kBetweenDevices},
           {3.06, Event::kMixedChunk, "", 1, {}, State::kBetweenDevices},
           // Its own stream is the pacer now; the mixed-in one stays until the pacer's dates hold.
           {3.08, Event::kChunk, "", 2, {"others newsink=1"}, State::kFollowing},
           {3.58, Event::kTime, "", 0, {"others none"}, State::kFollowing}})},
    {"NoSuccessorWithinItsTimeLimit", 0,
     then(startOn("tapsink*", "others none"),
          {{0.98, Event::kFlow, "", 1, {}, State::kFollowing},
           {1.0, Event::kFailed, kKilled, 1, {"retire 1", "look"}, State::kBetweenDevices},
           {1.0, Event::kSnapshot, "", 0, {"others none"}, State::kBetweenDevices},
           {5.99, Event::kTime, "", 0, {}, State::kBetweenDevices},  // no probe: nothing is live
           {6.0, Event::kTime, "", 0, {"stopped: Entity killed"}, State::kStopped}})},
    {"AQuietStreamIsReopenedWhereItIs", 0,
     then(startOn("tapsink*", "others none"),
          {{2.0, Event::kTime, "", 0, {"probe"}, State::kFollowing},  // last audio at 0
           {2.1, Event::kAnswered, "", 0, {"look"}, State::kFollowing},
           {2.1, Event::kSnapshot, "tapsink*", 0, {"open 2 tapsink", "others none"}, State::kMoving},
           // The quiet stream recorded where the new one does: it goes at once.
           {2.2, Event::kChunk, "", 2, {"retire 1", "others none"}, State::kFollowing},
           {4.15, Event::kTime, "", 0, {}, State::kFollowing},  // watched afresh from the new stream's audio
           {4.25, Event::kTime, "", 0, {"probe"}, State::kFollowing}})},
    {"AServerThatStopsAnsweringEndsTheCapture", 0,
     then(startOn("tapsink*", "others none"),
          {{2.0, Event::kTime, "", 0, {"probe"}, State::kFollowing},
           {7.0, Event::kNoAnswer, "", 0, {"retire 1", "stopped: sound server stopped answering"}, State::kStopped}})},
    {"ASuspendedDeviceIsNotAStall", 0,
     then(startOn("tapsink*", "others none"),
          {{0.5, Event::kFlow, "", 1, {}, State::kFollowing},
           {0.5, Event::kSuspended, "", 1, {}, State::kFollowing},
           {10.0, Event::kTime, "", 0, {}, State::kFollowing},  // no probe while suspended
           {10.0, Event::kResumed, "", 1, {}, State::kFollowing},
           {11.9, Event::kTime, "", 0, {}, State::kFollowing},
           {12.0, Event::kTime, "", 0, {"probe"}, State::kFollowing},  // 2 s running, and no audio
           {12.01, Event::kChunk, "", 1, {}, State::kFollowing}})},
    {"ANewDefaultThatRefusesUsIsLeftAlone", 0,
     then(startOn("tapsink*", "others none"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink,badsink*", 0, {"open 2 badsink", "others badsink=1"}, State::kMoving},
           {1.01, Event::kFailed, "Access denied", 2, {"retire 2", "look"}, State::kFollowing},
           {1.02, Event::kSnapshot, "tapsink,badsink*", 0, {"open 3 badsink", "others badsink=1"}, State::kMoving},
           {1.03, Event::kFailed, "Access denied", 3, {"retire 3", "look"}, State::kFollowing},
           {1.04, Event::kSnapshot, "tapsink,badsink*", 0, {"open 4 badsink", "others badsink=1"}, State::kMoving},
           {1.05, Event::kFailed, "Access denied", 4, {"retire 4"}, State::kFollowing},  // stays where it is
           {1.06, Event::kFlow, "", 1, {}, State::kFollowing}})},
    {"ANewStreamThatNeverDeliversIsGivenUp", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink,othersink*", 0, {"open 2 othersink", "others othersink=1"}, State::kMoving},
           {1.5, Event::kFlow, "", 1, {}, State::kMoving},  // the old stream goes on meanwhile
           {2.0, Event::kReady, "", 2, {}, State::kMoving},  // ready, and then silent
           {3.0, Event::kFlow, "", 1, {}, State::kMoving},
           {4.5, Event::kFlow, "", 1, {}, State::kMoving},
           {6.0, Event::kFlow, "", 1, {}, State::kMoving},
           {6.99, Event::kFlow, "", 1, {}, State::kMoving},
           {7.0, Event::kTime, "", 0, {"retire 2", "look"}, State::kFollowing}})},
    // Othersink's own stream failed, and the pacer moved there before its retry was due: the
    // pacer hears it, so the retry waits for nothing, and no wake-up is asked for it.
    {"ARetryOfTheSinkThePacerMovedToIsDropped", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kMixedFailed, "", 1, {"others none"}, State::kFollowing},
           {1.5, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.5, Event::kSnapshot, "tapsink,othersink*", 0, {"open 2 othersink", "others none"}, State::kMoving},
           {1.55, Event::kReady, "", 2, {}, State::kMoving},
           {1.56, Event::kChunk, "", 2, {"others tapsink=2"}, State::kFollowing},
           {1.6, Event::kFlow, "", 2, {}, State::kFollowing},
           {2.5, Event::kFlow, "", 2, {}, State::kFollowing},
           {3.0, Event::kFlow, "", 2, {}, State::kFollowing}})},
    {"AMixedStreamThatFailsIsTriedAgainWithABackOff", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kMixedFailed, "", 1, {"others none"}, State::kFollowing},
           {1.5, Event::kFlow, "", 1, {}, State::kFollowing},
           {1.99, Event::kTime, "", 0, {}, State::kFollowing},
           {2.0, Event::kTime, "", 0, {"others othersink=2"}, State::kFollowing},
           {2.5, Event::kMixedFailed, "", 2, {"others none"}, State::kFollowing},
           {2.6, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {2.6, Event::kSnapshot, "tapsink*,othersink", 0, {"others none"}, State::kFollowing},  // not yet
           {3.0, Event::kFlow, "", 1, {}, State::kFollowing},
           {4.49, Event::kTime, "", 0, {}, State::kFollowing},
           {4.5, Event::kTime, "", 0, {"others othersink=3"}, State::kFollowing},
           {4.6, Event::kFlow, "", 1, {}, State::kFollowing},
           // Gone and back: a new sink, tried at once.
           {5.0, Event::kSnapshot, "tapsink*", 0, {"others none"}, State::kFollowing},
           {5.1, Event::kSnapshot, "tapsink*,othersink", 0, {"others othersink=4"}, State::kFollowing}})},
    {"ASinkAddedIsRecordedAndAChainedOneIsNot", 0,
     then(startOn("tapsink*", "others none"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink*,latesink", 0, {"others latesink=1"}, State::kFollowing},
           {1.5, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.5, Event::kSnapshot, "tapsink*,latesink,remap>latesink", 0, {"others latesink=1"}, State::kFollowing}})},
    {"AChainedDefaultIsFollowedToWhereItsAudioEnds", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink,othersink,eq*>othersink", 0, {"open 2 othersink", "others othersink=1"},
            State::kMoving}})},
    {"APlayerMovedBetweenSinksChangesNothing", 0,
     then(startOn("tapsink*,othersink", "others othersink=1"),
          {{1.0, Event::kChanged, "", 0, {"look"}, State::kFollowing},
           {1.0, Event::kSnapshot, "tapsink*,othersink", 0, {"others othersink=1"}, State::kFollowing}})},
    {"TheServerGoes", 0,
     then(startOn("tapsink*", "others none"),
          {{1.0, Event::kFailedWithConnection, "Connection terminated", 1,
            {"retire 1", "stopped: Connection terminated"}, State::kStopped},
           {1.0, Event::kLost, "Connection terminated", 0, {}, State::kStopped},
           {9.0, Event::kTime, "", 0, {}, State::kStopped}})},
};

class FollowerCoreTimeline : public testing::TestWithParam<Timeline> {};

TEST_P(FollowerCoreTimeline, GivesEachCommandAtItsStep) {
  const Timeline& timeline = GetParam();
  CommandLog log;
  FollowerCore::Settings settings;
  settings.startSinkIndex = timeline.startSink;
  settings.noSuchSinkText = "No such entity";
  FollowerCore core(settings, log, at(0.0));
  std::map<std::uint64_t, Time> lastChunk;  // by tap
  std::map<std::uint64_t, Time> lastMixed;  // by source
  const auto runTimersUpTo = [&](Time now) {
    // Every wake-up due by now comes first, at its own time.
    while (log.wakeUp && *log.wakeUp <= now) {
      const Time due = *log.wakeUp;
      log.wakeUp.reset();
      core.timeReached(due);
      if (log.wakeUp && *log.wakeUp <= due) {
        // On the real timer this is a busy loop on the sound-server thread.
        ADD_FAILURE() << "a wake-up asked again for a moment already reached";
        log.wakeUp.reset();
      }
    }
  };
  const auto chunk = [&](Time now, std::uint64_t tap) {
    lastChunk[tap] = now;
    core.pacerChunk(now, tap);
  };
  for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
    const Step& step = timeline.steps[i];
    const Time now = at(step.seconds);
    log.commands.clear();
    if (step.event == Event::kMixedFlow) {
      for (Time t = lastMixed[step.id] + std::chrono::milliseconds(20); t <= now; t += std::chrono::milliseconds(20)) {
        runTimersUpTo(t);
        lastMixed[step.id] = t;
        core.mixedChunk(t, step.id);
      }
    }
    if (step.event == Event::kFlow) {
      for (Time t = lastChunk[step.id] + std::chrono::milliseconds(20); t <= now; t += std::chrono::milliseconds(20)) {
        runTimersUpTo(t);
        chunk(t, step.id);  // 20 ms
      }
    }
    runTimersUpTo(now);
    switch (step.event) {
      case Event::kConnected: core.connected(now, 99); break;
      case Event::kConnectFailed: core.connectFailed(now, step.text); break;
      case Event::kLost: core.connectionLost(now, step.text); break;
      case Event::kChanged: core.devicesChanged(now); break;
      case Event::kSnapshot: core.snapshotTaken(now, snapshotOf(step.text)); break;
      case Event::kSnapshotFailed: core.snapshotFailed(now, step.text); break;
      case Event::kReady: core.pacerReady(now, step.id); break;
      case Event::kChunk: chunk(now, step.id); break;
      case Event::kSuspended: core.pacerSuspended(now, step.id, true); break;
      case Event::kResumed: core.pacerSuspended(now, step.id, false); break;
      case Event::kFailed: core.pacerFailed(now, step.id, step.text, true); break;
      case Event::kFailedWithConnection: core.pacerFailed(now, step.id, step.text, false); break;
      case Event::kMixedChunk:
        lastMixed[step.id] = now;
        core.mixedChunk(now, step.id);
        break;
      case Event::kMixedFailed: core.mixedFailed(now, step.id); break;
      case Event::kAnswered: core.probeAnswered(now, true); break;
      case Event::kNoAnswer: core.probeAnswered(now, false); break;
      case Event::kTime:
      case Event::kFlow:
      case Event::kMixedFlow: break;
    }
    EXPECT_EQ(log.commands, step.commands) << "step " << i << " at " << step.seconds << " s";
    EXPECT_EQ(static_cast<int>(core.state()), static_cast<int>(step.state)) << "step " << i << " at " << step.seconds << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(Situations, FollowerCoreTimeline, testing::ValuesIn(kTimelines),
                         [](const testing::TestParamInfo<Timeline>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pulse
