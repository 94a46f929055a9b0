// Every decision of following the user's output devices, without libpulse.
//
// Events go in, each with its time on the monotonic clock; commands come out through
// FollowerCommands. The libpulse side (device_follower.h) only turns callbacks into events
// and carries out commands, so every choice of a device, a time limit or a retry is made
// here, and the tests drive it with scripted events and times (follower_core_test.cpp).
//
// What it keeps true:
//   - the pacer records the monitor of the device the user listens to: where the default
//     sink's audio ends up (through remaps and loopbacks, sink_chains.h); it keeps that
//     device awake and is the stream the watchdog watches;
//   - a move is make before break: the old pacer records until the new one's first chunk,
//     and then, when its sink is to be heard as one of the others, until that sink's own
//     mixed-in stream has delivered for kTakeOverAfter; the new default's mixed-in stream
//     stays as long beside the new pacer. So no device goes unheard while streams change,
//     and each new stream's dates have settled before it is the only one of its device;
//   - the tapped sink gone, it opens a successor on the new default (or any sink), or waits
//     kSuccessorTimeLimit for one to appear before it stops with why the last one went;
//   - a live stream that goes quiet climbs the watchdog's ladder (stall_watchdog.h);
//   - every other sink whose audio ends there is recorded beside the pacer; a mixed-in
//     stream that fails is tried again after a back-off (kRetryFirst doubling up to
//     kRetryLongest) for as long as its sink exists.
// Where each stream's audio lands is none of its business: every stream's chunks go to the
// mix by time (mix/timed_mix.h), which dates them by their own arrivals, so a change of
// streams moves no audio.
//
// Sound-server thread only (the tests: any one thread). Events and commands on the chunk
// path allocate nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/devices/sink_snapshot.h"
#include "platform/pulse/devices/stall_watchdog.h"

namespace pulse {

// One other sink to record, and the number its audio is mixed in under.
struct MixedSink {
  std::uint64_t source = 0;
  SinkEntry sink;
  std::chrono::milliseconds fragment{0};  // how often its stream delivers
};

// What the core asks of the sound-server side. Each is carried out, or fails later with
// an event; none calls back into the core before it returns.
class FollowerCommands {
 public:
  using Time = StallWatchdog::Time;
  virtual ~FollowerCommands() = default;
  // A pacer stream (keeps its device awake) on `sink`'s monitor; its events carry `tap`.
  virtual void openPacer(std::uint64_t tap, const SinkEntry& sink) = 0;
  // Let go of that stream: no event of it reaches the core afterwards.
  virtual void retirePacer(std::uint64_t tap) = 0;
  // A fresh look at the devices: answered by snapshotTaken() or snapshotFailed().
  virtual void takeSnapshot() = 0;
  // Ask the server something small under a time limit: answered by probeAnswered().
  virtual void probeServer() = 0;
  // Record exactly these other sinks: open what is new, let go of sources not listed.
  virtual void recordOthers(const std::vector<MixedSink>& sinks) = 0;
  // Once: the capture started (empty) or could not (why).
  virtual void started(const std::optional<std::string>& error) = 0;
  // At most once, after a start: the capture is lost for good.
  virtual void stopped(const std::string& description) = 0;
  // Call timeReached() at `when` (replaces the wake-up asked for before).
  virtual void wakeAt(Time when) = 0;
};

class FollowerCore {
 public:
  using Time = StallWatchdog::Time;

  // A new stream, ready, whose first audio does not come within this is given up (a move
  // then stays where it was). Until it is ready, its stream's own time limit applies.
  static constexpr Time kFirstAudioTimeLimit = std::chrono::milliseconds(5000);
  // A headset switching profile removes its sink and adds the new one milliseconds to a
  // second later; a device that re-enumerates takes longer. Five seconds covers both and
  // still lets the host learn soon enough that the audio is gone.
  static constexpr Time kSuccessorTimeLimit = std::chrono::milliseconds(5000);
  // Sinks that vanish as soon as we open them would otherwise keep us retrying forever.
  static constexpr int kMaxFailedOpensInARow = 3;
  // A mixed-in stream that failed is opened again after this, doubling each time.
  static constexpr Time kRetryFirst = std::chrono::milliseconds(1000);
  static constexpr Time kRetryLongest = std::chrono::milliseconds(30000);
  // A sink's older stream is let go only once the newer one has delivered this long: a new
  // stream's dates settle in its first beat of PipeWire's cycles (LostSpanMeter::kYoung),
  // and the mix waits for a new stream that is the only one of its device until then.
  static constexpr Time kTakeOverAfter = std::chrono::milliseconds(500);

  static constexpr const char* kFirstAudioTimeLimitText = "capture stream delivered nothing within 5 s";
  static constexpr const char* kNotAnsweringText = "sound server stopped answering";

  enum class State {
    kConnecting,      // waiting for the server connection
    kStarting,        // the first look, then the chosen sink's stream opening
    kFollowing,       // a pacer records the device the user listens to
    kMoving,          // the pacer still delivers while a stream on the new device opens
    kBetweenDevices,  // the tapped sink went: finding, waiting for or opening its successor
    kStopped,
  };

  struct Settings {
    std::uint32_t startSinkIndex = 0;
    std::string noSuchSinkText;                    // the start sink is gone: the server's words
    std::chrono::milliseconds pacerFragment{20};   // the pacer's; mixed streams on PipeWire too
    std::chrono::milliseconds mixedFragment{20};   // mixed streams where the server times each
  };

  FollowerCore(Settings settings, FollowerCommands& commands, Time now);

  // The connection to the server is ready (`ownClient`: our client's index, whose record
  // streams prove nothing about chains), or could not be had.
  void connected(Time now, std::uint32_t ownClient);
  void connectFailed(Time now, const std::string& description);
  // The connection died later.
  void connectionLost(Time now, const std::string& description);
  // Something about the devices may have changed: sinks, the default, streams.
  void devicesChanged(Time now);
  void snapshotTaken(Time now, const SinkSnapshot& snapshot);
  void snapshotFailed(Time now, const std::string& description);

  void pacerReady(Time now, std::uint64_t tap);
  // Per chunk of any pacer stream (the live one, one opening, one leaving); allocates nothing.
  void pacerChunk(Time now, std::uint64_t tap);
  void pacerSuspended(Time now, std::uint64_t tap, bool suspended);
  // `connectionUp`: false when the stream failed because the connection did.
  void pacerFailed(Time now, std::uint64_t tap, const std::string& description, bool connectionUp);

  void mixedChunk(Time now, std::uint64_t source);  // per chunk: allocates nothing
  void mixedFailed(Time now, std::uint64_t source);

  void probeAnswered(Time now, bool answered);
  void timeReached(Time now);

  State state() const { return state_; }
  // The sink of the live pacer (from the moment it is ready); empty while there is none:
  // connecting, starting, between devices, stopped.
  std::string pacerSinkName() const;

 private:
  // A pacer stream we opened; its events carry `id`.
  struct Tap {
    std::uint64_t id = 0;
    SinkEntry sink;
  };
  // The pacer: delivered from, or (in kStarting and kBetweenDevices) opening.
  struct Live {
    Tap tap;
    bool ready = false;
    bool flowing = false;    // has delivered a chunk
    bool suspended = false;  // the server holds its device suspended
  };
  // The stream on a new device (kMoving), promoted to the pacer by its first chunk; it may
  // outlive the pacer (kBetweenDevices) and is then promoted the same way.
  struct Pending {
    Tap tap;
    // Set once it is ready: until then its stream's own time limit applies.
    std::optional<Time> firstAudioBy{};
    bool answersStall = false;  // the fresh stream on a quiet device
  };
  // The pacer before the last move, still recording its sink until that sink's mixed-in
  // stream has delivered for kTakeOverAfter (takenOverSince: since when it has), or until
  // `deadline`.
  struct Leaving {
    Tap tap;
    Time deadline{};
    std::optional<Time> takenOverSince{};
  };
  struct Retry {
    Time at{};
    Time backOff{};
  };

  template <class Stream>
  static bool carries(const std::optional<Stream>& stream, std::uint64_t tap) {
    return stream && stream->tap.id == tap;
  }

  // Opens a new pacer stream on `sink`; its events carry the tap's id.
  Tap openTap(const SinkEntry& sink);
  // Opens the stream on a new device beside the live pacer, in place of one still opening.
  void openPending(const SinkEntry& sink, bool answersStall);
  void lookAgain();
  void settle();
  void followDefault(Time now, const SinkSnapshot& snapshot);
  void pendingFailed(Time now, const std::string& description);
  void liveFailed(Time now, const std::string& description);
  void promotePending(Time now);
  void updateWatching(Time now);
  void chooseOthers(Time now);
  void letLeavingGoUnlessHeard();
  void heardPacerFrom(Time now);
  void finishStart(const std::string& error);
  void stop(const std::string& description);
  // Lets go of the stream's pacer, if there is one, and forgets it.
  template <class Stream>
  void retire(std::optional<Stream>& stream) {
    if (stream) commands_.retirePacer(stream->tap.id);
    stream.reset();
  }
  void scheduleWakeUp();
  bool running() const { return state_ != State::kConnecting && state_ != State::kStarting && state_ != State::kStopped; }

  const Settings settings_;
  FollowerCommands& commands_;
  State state_ = State::kConnecting;
  std::uint32_t ownClient_ = 0;
  std::optional<SinkSnapshot> lastSnapshot_;  // the last look at the devices
  // None before the first open, from the tapped sink's loss until a successor opens, and
  // once stopped.
  std::optional<Live> live_;
  std::optional<Pending> pending_;
  std::optional<Leaving> leaving_;
  // When the live pacer's dates hold, kTakeOverAfter after its first chunk; none once that
  // has passed. Until then the sink's mixed-in stream it replaced stays among the others;
  // then the others are chosen again.
  std::optional<Time> pacerSettles_;
  std::optional<Time> successorDeadline_;  // kBetweenDevices with no sink left at all
  StallWatchdog watchdog_;
  std::optional<Time> nextTick_;  // the watchdog's, while running
  bool reopenWanted_ = false;     // the live stream went quiet: open it afresh at the next look
  bool busy_ = false;             // a look or an open is in flight
  bool again_ = false;            // something changed meanwhile: look again afterwards
  int failedOpensInARow_ = 0;
  std::string lastLoss_;          // why the last stream stopped, reported if nothing is left
  std::uint64_t nextTap_ = 1;
  // The other sinks: recorded (by source), and those whose stream failed (by sink index).
  std::vector<MixedSink> others_;
  std::map<std::uint32_t, Retry> retries_;
  std::uint64_t nextSource_ = 1;
  std::optional<Time> wakeUp_;  // the last wake-up asked for
};

}  // namespace pulse
