// One record stream on one sink's monitor: what that sink plays, as float32 frames.
//
// Sound-server thread only: made, opened, destroyed and called back there. Events arrive
// from inside libpulse callbacks, so a handler must not destroy the recorder in place
// (hand it to SoundServerThread::post() instead) and must never block.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/devices/sink_snapshot.h"
#include "platform/pulse/server/sound_server_thread.h"

#ifndef TAP_PACER_FRAGMENT_MS
#error "TAP_PACER_FRAGMENT_MS comes from the tap_pulse_backend target (platform/pulse/CMakeLists.txt)"
#endif

namespace pulse {

class ContextConnection;

class MonitorRecorder {
 public:
  struct Events {
    // Once: recording from the right monitor, at full volume and unmuted.
    std::function<void()> ready;
    // Once, and never after destruction: could not open, or stopped later. `description`
    // is libpulse's ("Entity killed" when the sink went away) or our own.
    std::function<void(const std::string& description)> failed;
    // The audio of one wake-up (any whole number of frames): what the server sent, its
    // pieces joined; valid only during the call. Holes add nothing.
    std::function<void(const void* data, std::size_t bytes)> chunk;
    // The server suspended or resumed the device (idle, or the user asked): no audio flows
    // while suspended, and that is no fault. Only after `ready`.
    std::function<void()> suspendedChanged;
  };

  // Whether our stream keeps the device running. The pacer's does, so that silence flows
  // while nothing plays; the other sinks' do not (PulseAudio's flag, PipeWire's passive
  // node), so an idle device still suspends.
  enum class Wakefulness { kKeepsDeviceAwake, kLetsDeviceSleep };

  // How often the server hands us audio: the pacer's fragment bounds the host's latency,
  // and each fragment costs a wake-up here and in the server. The build sets it (CMake's
  // TAP_PACER_FRAGMENT_MS), so that other values can be measured against the chosen one.
  static constexpr std::chrono::milliseconds kPacerFragment{TAP_PACER_FRAGMENT_MS};

  MonitorRecorder(pa_context* context, SinkEntry sink, std::uint32_t rateHz, std::uint8_t channels, Events events,
                  Wakefulness wakefulness = Wakefulness::kKeepsDeviceAwake,
                  std::chrono::milliseconds fragment = kPacerFragment);
  ~MonitorRecorder();  // no event after this
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // Starts connecting. Events report the outcome (possibly before open() returns).
  void open();
  // Disconnects from the server; no event after this call, even from a callback already
  // running: for a recorder that is being replaced and will be destroyed once the current
  // callback has returned.
  void detach();
  const SinkEntry& sink() const { return sink_; }
  // True once `ready` was reported (and still true after a later failure).
  bool becameReady() const { return becameReady_; }
  // True while the server holds the device suspended.
  bool isSuspended() const;

 private:
  enum class Phase { kIdle, kConnecting, kSettingVolume, kReady, kFailed };

  pa_stream* newStream(const pa_sample_spec& spec, const pa_channel_map& map) const;
  static void stateTrampoline(pa_stream* stream, void* self);
  static void readTrampoline(pa_stream* stream, std::size_t bytes, void* self);
  static void volumeSetTrampoline(pa_context* context, int success, void* self);
  static void suspendedTrampoline(pa_stream* stream, void* self);
  void stateChanged();
  void readable();
  void join(const void* data, std::size_t bytes) noexcept;
  static void handOnTrampoline(pa_mainloop_api* api, pa_defer_event* event, void* self);
  void handOnJoined() noexcept;
  void suspendedChanged();
  void streamReady();
  void volumeSet();
  void fail(const std::string& description);

  pa_context* const context_;
  const SinkEntry sink_;
  const std::uint32_t rateHz_;
  const std::uint8_t channels_;
  const Wakefulness wakefulness_;
  const std::chrono::milliseconds fragment_;
  Events events_;
  Phase phase_ = Phase::kIdle;
  bool becameReady_ = false;
  bool detached_ = false;
  pa_stream* stream_ = nullptr;
  pa_operation* volumeOperations_[2] = {nullptr, nullptr};  // cancelled if we go first
  int volumeAnswersPending_ = 0;
  OneShotTimer timeLimit_;
  // Pieces of one turn of the loop's audio, joined; its capacity stays, so joining costs
  // no trip to the heap once the first fragments have passed. The deferred event hands
  // them on at the end of the turn.
  static constexpr std::size_t kJoinedLimitBytes = 64 * 1024;
  std::vector<std::byte> joined_;
  pa_defer_event* handOnEvent_ = nullptr;
};

// Lets go of `recorder` (null is fine): it reports nothing more from now on. It is destroyed
// later on this thread, once the callback we may be inside has returned, and then
// `connection`, the one it ran on, if given: a stream goes before its connection.
void retireLater(std::shared_ptr<MonitorRecorder> recorder, std::shared_ptr<ContextConnection> connection = nullptr);

}  // namespace pulse
