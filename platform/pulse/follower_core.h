// Every decision of following the user's output devices, without libpulse.
//
// Events go in, each with its time on the monotonic clock; commands come out through
// FollowerCommands. The libpulse side (device_follower.h) only turns callbacks into events
// and carries out commands, so every choice of a device, a time limit or a retry is made
// here, and the tests drive it with scripted events and times (follower_core_test.cpp).
//
// What it keeps true:
//   - the pacer records the monitor of the device the user listens to: where the default
//     sink's audio ends up (through remaps and loopbacks, sink_chains.h);
//   - a move is make before break: the old pacer delivers until the new one's first chunk;
//   - the tapped sink gone, it opens a successor on the new default (or any sink), or waits
//     kSuccessorTimeLimit for one to appear before it stops with why the last one went;
//   - a live stream that goes quiet climbs the watchdog's ladder (stall_watchdog.h);
//   - every other sink whose audio ends there is recorded beside the pacer and mixed in; a
//     mixed-in stream that fails is tried again after a back-off (kRetryFirst doubling up
//     to kRetryLongest) for as long as its sink exists;
//   - while no pacer delivers, the first mixed-in sink that delivers stands in for it; when
//     the pacer moves to a sink that was mixed in, that source is handed over;
//   - while no stream delivers at all (no device is left, the pacer's device is suspended,
//     or the sink standing in went quiet) and no other sink stands in, silence goes out in
//     real time, so that the host's sample clock keeps the meeting's time. It spans from
//     the last chunk before to the start of the first chunk after (arrival times: each end
//     is off by its stream's latency, a few ms, and the two offsets mostly cancel), and
//     lags real time by kSilenceHeldBack and a piece meanwhile;
//   - a fresh stream that replaces a quiet one starts after a gap: silence fills it too;
//   - audio the server lost within the pacer's stream (lost_span_meter.h), and the span
//     before a late first chunk, go out as zeros of their length.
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

#include "platform/pulse/mix/lost_span_meter.h"
#include "platform/pulse/sink_snapshot.h"
#include "platform/pulse/stall_watchdog.h"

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
  // The pacer now records the sink that mixed-in `source` recorded: line the two up at the
  // pacer's next chunk, then report handOverDone().
  virtual void handOver(std::uint64_t source) = 0;
  // While no pacer delivers, `source` paces the capture; 0: none does.
  virtual void standIn(std::uint64_t source) = 0;
  // `frames` of silence go out now in the pacer's place (the other sinks mixed into them).
  virtual void silence(std::size_t frames) = 0;
  // The pacer chunks held since a gap in its stream go out now, after `lostFrames` zeros
  // standing for audio the server lost there (the other sinks mixed into them, as into any
  // pacer audio: their own losses were filled by sourceLost()). `captureTime`: when the
  // first of those frames was captured (lost_span_meter.h); none when what was held is let
  // go undecided (the stream it came from was left).
  virtual void releaseHeld(std::size_t lostFrames, std::optional<LostSpanMeter::Time> captureTime) = 0;
  // The server lost `lostFrames` of mixed-in `source`'s audio in the same stall, before its
  // newest `beforeNewest` frames: zeros of that length go in there. Comes before the
  // releaseHeld() of that stall.
  virtual void sourceLost(std::uint64_t source, std::size_t lostFrames, std::size_t beforeNewest) = 0;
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
  // While nothing delivers, silence goes out this often, up to this long ago: a stream that
  // comes back delivers audio from a little before its first chunk arrives (by more than a
  // fragment, measured: 20-40 ms after a resume or on a successor), which silence issued up
  // to the moment would cover twice. The first chunk's start then tops it up.
  static constexpr Time kSilencePiece = std::chrono::milliseconds(20);
  static constexpr Time kSilenceHeldBack = std::chrono::milliseconds(100);
  // A sink standing in that delivers nothing for this long no longer paces: silence does.
  static constexpr Time kStandInQuiet = std::chrono::milliseconds(100);
  // A mixed-in stream's meter settles this much longer than the pacer's, so that in a
  // stall both saw, the pacer's decision comes first and decides both.
  static constexpr Time kSourceSettleMore = std::chrono::milliseconds(300);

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
    double rateHz = 48000.0;                       // the pacer's frames per second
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
  enum class ChunkFate {
    kDrop,     // not the pacer's audio (an old stream's last chunks)
    kDeliver,  // the pacer's audio: on to the host now
    kHold,     // the pacer's audio, after a gap: held until releaseHeld()
  };
  // Per chunk of `frames`, allocating nothing.
  ChunkFate pacerChunk(Time now, std::uint64_t tap, std::size_t frames);
  // After pacerChunk() delivered a chunk: when its first frame was captured, on the
  // monotonic clock (lost_span_meter.h); none for a chunk that was not delivered.
  std::optional<LostSpanMeter::Time> deliveredCaptureTime() const { return deliveredCaptureTime_; }
  void pacerSuspended(Time now, std::uint64_t tap, bool suspended);
  // `connectionUp`: false when the stream failed because the connection did.
  void pacerFailed(Time now, std::uint64_t tap, const std::string& description, bool connectionUp);

  void mixedChunk(Time now, std::uint64_t source, std::size_t frames);  // per chunk: allocates nothing
  void mixedFailed(Time now, std::uint64_t source);
  void handOverDone(Time now, std::uint64_t source);

  void probeAnswered(Time now, bool answered);
  void timeReached(Time now);

  State state() const { return state_; }
  // The sink whose audio paces the capture now; empty while none delivers.
  std::string pacerSinkName() const;

 private:
  struct Tap {
    std::uint64_t id = 0;  // 0: none
    SinkEntry sink;
    bool ready = false;
    bool flowing = false;    // has delivered a chunk
    bool suspended = false;  // the server holds its device suspended
  };
  struct Retry {
    Time at{};
    Time backOff{};
  };

  void openOn(const SinkEntry& sink);
  void lookAgain();
  void settle();
  void followDefault(Time now, const SinkSnapshot& snapshot);
  void pendingFailed(Time now, const std::string& description);
  void liveFailed(Time now, const std::string& description);
  void promotePending(Time now);
  void pacerMoved(Time now);
  void updateWatching(Time now);
  void chooseOthers(Time now);
  void keepSourceMeters();
  void finishStart(const std::string& error);
  void stop(const std::string& description);
  void retire(Tap& tap);
  void scheduleWakeUp();
  void silenceTick(Time now);
  void startSilence(Time now);
  void silenceSince(Time since);
  void endSilence();
  void restartMeter(std::optional<Time> startedAt = std::nullopt);
  void issueSilence(Time upTo);
  Time chunkStart(Time now, std::size_t frames) const;
  bool running() const { return state_ != State::kConnecting && state_ != State::kStarting && state_ != State::kStopped; }

  const Settings settings_;
  FollowerCommands& commands_;
  State state_ = State::kConnecting;
  std::uint32_t ownClient_ = 0;
  std::optional<SinkSnapshot> lastSnapshot_;  // the last look at the devices
  // The pacer: delivered from, or (in kStarting and kBetweenDevices) opening.
  Tap live_;
  // kMoving: the stream on the new device, promoted to live_ by its first chunk; it may
  // outlive live_ (kBetweenDevices) and is then promoted the same way.
  Tap pending_;
  std::optional<Time> pendingDeadline_;
  bool pendingAnswersStall_ = false;  // pending_ is the fresh stream on a quiet device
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
  // Each recorded sink's stream, watched as the pacer's is, but decided only when the pacer's
  // is: a stall the pacer saw too. (A mixed-in stream is silent by itself while its device
  // idles; that pause is no loss.)
  std::map<std::uint64_t, LostSpanMeter> sourceMeters_;
  std::uint64_t nextSource_ = 1;
  std::uint64_t handOver_ = 0;  // the mixed-in source of the pacer's sink, until lined up
  std::uint64_t standIn_ = 0;
  std::optional<Time> lastStandInChunk_;  // when the sink standing in last delivered
  std::optional<Time> standInCheck_;      // when to see whether it still does
  // While nothing delivers: since when, and how much silence went out since then.
  std::optional<Time> silentSince_;
  std::optional<Time> lastPacerChunk_;  // when the live stream last delivered
  std::uint64_t silenceIssued_ = 0;
  std::optional<Time> nextSilence_;
  std::optional<Time> wakeUp_;  // the last wake-up asked for
  LostSpanMeter meter_;         // watches the live pacer stream
  bool heldSinceGap_ = false;   // the data path holds the pacer's chunks since a gap
  std::optional<LostSpanMeter::Time> deliveredCaptureTime_;  // of the last chunk pacerChunk() handled
};

}  // namespace pulse
