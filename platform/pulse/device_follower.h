// Keeps one recorder on the monitor of the device the user listens to.
//
// Starts on the chosen sink, and once that stream is ready looks again at the newest
// default (it may have changed while the stream was opening). Afterwards it follows the
// output device: when the default sink changes it moves to the new default's monitor (make
// before break: the old monitor is delivered until the new one's audio flows); when the
// tapped sink goes away it goes on on another sink, and when none is left it waits up to
// kSuccessorTimeLimit for one to appear (a headset that switches profile, a USB device
// that re-enumerates). A live stream that goes quiet is watched by a StallWatchdog: a
// server that no longer answers ends the capture, a stuck stream is reopened on the same
// device. It reports a stop only when no sink came back in time, the server connection
// died or stopped answering, or a reopened stream stayed quiet too.
//
// Sound-server thread only: made, started and called back there. Never destroyed while
// the capture runs (the capture stream keeps it for the rest of the process).
#pragma once

#include <pulse/context.h>
#include <pulse/subscribe.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/pulse/monitor_recorder.h"
#include "platform/pulse/server_connection.h"
#include "platform/pulse/sink_snapshot.h"
#include "platform/pulse/stall_watchdog.h"

namespace pulse {

class DeviceFollower {
 public:
  struct Events {
    // Each chunk of float frames from whichever monitor is tapped; valid during the call.
    std::function<void(const void* data, std::size_t bytes)> chunk;
    // Once: recording has started (empty), or could not start (a description).
    std::function<void(std::optional<std::string> error)> started;
    // At most once, only after a successful start: the capture is lost for good.
    std::function<void(const std::string& description)> stopped;
    // After each look at the devices while running: what the server showed.
    std::function<void(pa_context* context, const SinkSnapshot& snapshot)> devicesSeen;
    // The pacing stream is now on another sink (a move completed, or a successor started).
    // For a successor this comes before its first chunk, so that the sink stops being mixed
    // in before its own stream's audio is delivered.
    std::function<void()> pacerMoved;
  };

  DeviceFollower(std::uint32_t sinkIndex, std::uint32_t rateHz, std::uint8_t channels, Events events);
  void start();
  // The sink whose audio is delivered now; empty while none. A sink being moved to, or
  // opened after the tapped one was lost, counts only once its audio flows, so it stays
  // heard as one of the others until then.
  std::string pacerSinkName() const;
  // True while a pacer delivers: false before the first one starts, between a loss and the
  // successor's first chunk, and after a stop.
  bool pacerFlowing() const;

 private:
  enum class Phase { kStarting, kRunning, kStopped };
  // A recorder and the number that tells its events apart from those of earlier ones.
  struct Tap {
    std::shared_ptr<MonitorRecorder> recorder;
    std::uint64_t id = 0;
    // Opened after the live recorder was lost, while others may still be mixed in: it is
    // the pacer only from its first chunk on.
    bool successor = false;
    bool flowing = false;  // has delivered a chunk
  };

  void connected(const ConnectOutcome& outcome);
  void firstSnapshot(const std::optional<SinkSnapshot>& snapshot, const std::string& error);
  void openOn(const SinkEntry& sink);
  void recorderReady(std::uint64_t id);
  void recorderChunk(std::uint64_t id, const void* data, std::size_t bytes);
  void recorderFailed(std::uint64_t id, const std::string& description);
  void recorderSuspendedChanged(std::uint64_t id);
  void pendingFailed(const std::string& description);
  void liveFailed(const std::string& description);
  void promotePending();
  void reconcile();
  void snapshotTaken(const std::optional<SinkSnapshot>& snapshot);
  void followDefault(const SinkSnapshot& snapshot);
  void settle();
  void successorTimeUp();
  void updateWatching();
  void watchdogTick();
  void probeAnswered(bool answered);
  void finishStart(std::optional<std::string> error);
  void stop(const std::string& description);
  static void retire(Tap& tap);
  static void serverEventTrampoline(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self);
  void serverEvent(pa_subscription_event_type_t type);

  const std::uint32_t startSinkIndex_;
  const std::uint32_t rateHz_;
  const std::uint8_t channels_;
  Events events_;
  Phase phase_ = Phase::kStarting;
  pa_context* context_ = nullptr;
  Tap live_;     // the recorder whose audio is delivered; empty between a loss and its successor
  Tap pending_;  // a recorder on the new device, promoted to live_ by its first chunk
  std::uint64_t nextId_ = 1;
  OneShotTimer pendingTimeLimit_;  // a pending recorder that never delivers is given up
  OneShotTimer successorTimeLimit_;  // armed while no sink is left to record
  StallWatchdog watchdog_;           // is the live stream still delivering?
  OneShotTimer watchdogTicker_;      // drives watchdog_ while running
  bool reopenWanted_ = false;        // the live stream went quiet: open it afresh
  bool pendingAnswersStall_ = false; // the pending recorder is that fresh start
  std::string lastLoss_;       // why the last recorder stopped, reported if nothing is left
  bool busy_ = false;          // a snapshot or an open is in flight
  bool again_ = false;         // something changed while busy: look again afterwards
  int failedOpensInARow_ = 0;  // bounds the retries when sinks come and go quickly
};

}  // namespace pulse
