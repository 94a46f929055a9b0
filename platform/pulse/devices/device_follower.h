// The libpulse side of following the user's output devices: turns the server's callbacks
// into the follower core's events (follower_core.h) and carries out its commands. It makes
// no choice of its own: which device, which time limit, which retry is the core's.
//
// It owns what the commands act on: the pacer's streams on the main connection, the other
// sinks' streams (other_sinks.h), the one timer the core asks for, and the subscription to
// device events. Every stream's audio goes on to the capture stream through Events, each
// under its own number, with when its stream opened, was suspended and was let go.
//
// Sound-server thread only: made, started and called back there. Never destroyed while
// the capture runs (the capture stream keeps it for the rest of the process).
#pragma once

#include <pulse/context.h>
#include <pulse/subscribe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/pulse/devices/follower_core.h"
#include "platform/pulse/streams/monitor_recorder.h"
#include "platform/pulse/devices/other_sinks.h"
#include "platform/pulse/server/sound_server_thread.h"
#include "platform/pulse/server/without_unwinding.h"

namespace pulse {

class DeviceFollower final : private FollowerCommands {
 public:
  // Every stream's audio goes to the data path under a number of its own, unique for the
  // run: a pacer's and a mixed-in sink's alike (the mix decides nothing by role).
  struct Events {
    // A stream on `sink` was asked for; later its audio, as float frames valid during the
    // call; its device suspended or running again; and at last let go (no chunk after it).
    std::function<void(std::uint64_t stream, const std::string& sink)> opened;
    // `arrival`: when it came, on the monotonic clock (since its epoch), read once for the
    // data path and the core alike.
    std::function<void(std::uint64_t stream, const void* data, std::size_t bytes, MonotonicClock::duration arrival)>
        chunk;
    std::function<void(std::uint64_t stream, bool suspended)> suspended;
    std::function<void(std::uint64_t stream)> closed;
    // The data path's timer (armPull()) is due.
    std::function<void()> pullDue;
    // Once: recording has started (empty), or could not start (a description).
    std::function<void(const std::optional<std::string>& error)> started;
    // At most once, only after a successful start: the capture is lost for good.
    std::function<void(const std::string& description)> stopped;
  };

  DeviceFollower(std::uint32_t sinkIndex, std::uint32_t rateHz, std::uint8_t channels, Events events);
  void start();
  // Call pullDue at `when` (monotonic, since its epoch), replacing the time asked before.
  void armPull(std::chrono::microseconds when);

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
  // The data path's number for a pacer's stream and for a mixed-in sink's.
  static std::uint64_t pacerStream(std::uint64_t tap) { return tap * 2; }
  static std::uint64_t mixedStream(std::uint64_t source) { return source * 2 + 1; }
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
  OneShotTimer pullTimer_;
  bool startReported_ = false;  // started() went out
  bool ended_ = false;          // a failed start or a stop went out: nothing more may
};

}  // namespace pulse
