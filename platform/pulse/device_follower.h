// The libpulse side of following the user's output devices: turns the server's callbacks
// into the follower core's events (follower_core.h) and carries out its commands. It makes
// no choice of its own: which device, which time limit, which retry is the core's.
//
// It owns what the commands act on: the pacer's streams on the main connection, the other
// sinks' streams (other_sinks.h), the one timer the core asks for, and the subscription to
// device events. Audio goes on to the capture stream through Events, with the core's
// decisions that the data path carries out (a hand-over, a stand-in pacer).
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
#include <utility>
#include <vector>

#include "platform/pulse/follower_core.h"
#include "platform/pulse/monitor_recorder.h"
#include "platform/pulse/other_sinks.h"
#include "platform/pulse/sound_server_thread.h"
#include "platform/pulse/without_unwinding.h"

namespace pulse {

class DeviceFollower final : private FollowerCommands {
 public:
  using CaptureTime = LostSpanMeter::Time;  // since the monotonic clock's epoch
  struct Events {
    // Each chunk of float frames from the pacer's stream; valid during the call. `hold`:
    // keep it back, behind any held before, until releaseHeld. `captureTime`: when its first
    // frame was captured, on the monotonic clock (none when held).
    std::function<void(const void* data, std::size_t bytes, bool hold, std::optional<CaptureTime> captureTime)>
        pacerChunk;
    // The other sinks' audio (other_sinks.h).
    OtherSinks::Events mixed;
    // The pacer now records the sink mixed in as `source`: line them up (0: none; a
    // hand-over still waiting is called off). Answer with handOverDone().
    std::function<void(std::uint64_t source)> handOver;
    // While no pacer delivers, `source`'s audio paces the capture (0: none).
    std::function<void(std::uint64_t source)> standIn;
    // While nothing delivers at all: `frames` of silence go out in the pacer's place.
    std::function<void(std::size_t frames)> silence;
    // The pacer chunks held go on now, after `lostFrames` zeros; `captureTime` dates the
    // first of those frames (none: not known).
    std::function<void(std::size_t lostFrames, std::optional<CaptureTime> captureTime)> releaseHeld;
    // The server lost `lostFrames` of mixed-in `source` before its newest `beforeNewest`.
    std::function<void(std::uint64_t source, std::size_t lostFrames, std::size_t beforeNewest)> sourceLost;
    // Once: recording has started (empty), or could not start (a description).
    std::function<void(const std::optional<std::string>& error)> started;
    // At most once, only after a successful start: the capture is lost for good.
    std::function<void(const std::string& description)> stopped;
  };

  DeviceFollower(std::uint32_t sinkIndex, std::uint32_t rateHz, std::uint8_t channels, Events events);
  void start();
  // The data path lined the pacer up with `source` and let that source go.
  void handOverDone(std::uint64_t source);

 private:
  struct PacerStream {
    std::uint64_t tap;
    std::shared_ptr<MonitorRecorder> recorder;
  };

  // FollowerCommands.
  void openPacer(std::uint64_t tap, const SinkEntry& sink) override;
  void retirePacer(std::uint64_t tap) override;
  void takeSnapshot() override;
  void probeServer() override;
  void recordOthers(const std::vector<MixedSink>& sinks) override;
  void handOver(std::uint64_t source) override;
  void standIn(std::uint64_t source) override;
  void silence(std::size_t frames) override;
  void releaseHeld(std::size_t lostFrames, std::optional<CaptureTime> captureTime) override;
  void sourceLost(std::uint64_t source, std::size_t lostFrames, std::size_t beforeNewest) override;
  void started(const std::optional<std::string>& error) override;
  void stopped(const std::string& description) override;
  void wakeAt(Time when) override;

  // Every way in, from libpulse or from the data path, runs through here: out of memory, the
  // capture ends (or fails to start) with kOutOfMemoryText rather than aborting.
  template <typename Work>
  void guarded(Work&& work) noexcept {
    withoutUnwinding(std::forward<Work>(work), [this] { endOutOfMemory(); });
  }
  void endOutOfMemory() noexcept;
  // A release deferred to the end of a pacer chunk goes out now, before what comes next.
  void flushRelease();
  void connected(pa_context* context);
  void pacerFailed(std::uint64_t tap, const std::string& description);
  static void serverEventTrampoline(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self);
  void serverEvent(pa_subscription_event_type_t type);

  const std::uint32_t rateHz_;
  const std::uint8_t channels_;
  Events events_;
  FollowerCore core_;
  pa_context* context_ = nullptr;   // the main connection, once ready
  std::vector<PacerStream> pacers_;  // the live one, and one opening on a new device
  OtherSinks others_;
  OneShotTimer wakeUp_;
  bool inPacerChunk_ = false;                   // the core is handling a pacer chunk
  struct Release {
    std::size_t lostFrames = 0;
    std::optional<CaptureTime> captureTime;
  };
  std::optional<Release> releaseAtChunk_;  // a releaseHeld() waiting for that chunk's end
  bool startReported_ = false;  // started() went out
  bool ended_ = false;          // a failed start or a stop went out: nothing more may
};

}  // namespace pulse
