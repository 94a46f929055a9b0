#include "platform/pulse/streams/monitor_recorder.h"

#include <pulse/channelmap.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>
#include <pulse/volume.h>

#include <chrono>
#include <new>
#include <utility>

#include "platform/pulse/server/context_connection.h"
#include "platform/pulse/server/without_unwinding.h"

namespace pulse {

namespace {

// What the server's stream lists show, so that whoever looks can tell the stream that
// paces the capture from those that only add to it.
constexpr const char* kStreamName = "system audio tap";
constexpr const char* kMixedStreamName = "system audio tap (mixed in)";
// PipeWire without its session manager leaves a new stream waiting forever, silently.
constexpr std::chrono::milliseconds kReadyTimeLimit{5000};
constexpr const char* kReadyTimeLimitText = "capture stream not ready within 5 s";
// The server's default fragment is 2 s: audio would arrive in 2 s bursts, so every stream
// names its own (kPacerFragment, or what the caller chose for a stream that is mixed in).

}  // namespace

MonitorRecorder::MonitorRecorder(pa_context* context, SinkEntry sink, std::uint32_t rateHz, std::uint8_t channels,
                                 Events events, Wakefulness wakefulness, std::chrono::milliseconds fragment)
    : context_(context),
      sink_(std::move(sink)),
      rateHz_(rateHz),
      channels_(channels),
      wakefulness_(wakefulness),
      fragment_(fragment),
      events_(std::move(events)),
      timeLimit_([this] { withoutUnwinding([this] { fail(kReadyTimeLimitText); }, [this] { fail(kOutOfMemoryText); }); }) {}

MonitorRecorder::~MonitorRecorder() {
  if (handOnEvent_ != nullptr) {
    pa_mainloop_api* const api = SoundServerThread::instance().api();
    api->defer_free(handOnEvent_);
  }
  for (pa_operation*& operation : volumeOperations_) {
    if (operation == nullptr) continue;
    // A change still on its way would call back into this object.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void MonitorRecorder::detach() {
  detached_ = true;
  timeLimit_.cancel();
  // Leave the server now, not when the object goes: the replacement stream is requested
  // next, and the server should never see two of our monitor streams at once.
  if (stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
}

void MonitorRecorder::open() {
  // Float stereo at 48 kHz is what both servers' monitors carry bit-exactly. Mono or 16 kHz
  // from the server would be cheaper, but the two servers downmix 3 dB apart and their
  // default resamplers alias, so the program converts on its own.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rateHz_, channels_};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
  stream_ = newStream(spec, map);
  if (stream_ == nullptr) return fail(errorText(failureCode(context_)));
  pa_stream_set_state_callback(stream_, stateTrampoline, this);
  pa_stream_set_read_callback(stream_, readTrampoline, this);
  pa_stream_set_suspended_callback(stream_, suspendedTrampoline, this);

  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
  const auto fragmentUsec = static_cast<pa_usec_t>(fragment_.count()) * PA_USEC_PER_MSEC;
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentUsec, &spec));
  // ADJUST_LATENCY: without it a monitor delivers in the sink's own (up to 2 s) blocks.
  // DONT_MOVE: otherwise a server "rescues" the stream to another source when the sink
  // goes (PulseAudio picks the microphone); we choose where to go next ourselves.
  // DONT_INHIBIT_AUTO_SUSPEND for a device that need not pace us: an idle sink may then
  // suspend as if we were not there, and our stream just hears nothing until it wakes.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (wakefulness_ == Wakefulness::kLetsDeviceSleep) {
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  }
  phase_ = Phase::kConnecting;
  timeLimit_.arm(context_, kReadyTimeLimit);
  // The monitor by its explicit name: "@DEFAULT_MONITOR@" records the microphone on
  // PipeWire before 0.3.72.
  if (pa_stream_connect_record(stream_, sink_.monitorSource.c_str(), &attributes, flags) < 0 &&
      phase_ == Phase::kConnecting) {
    fail(errorText(failureCode(context_)));
  }
}

pa_stream* MonitorRecorder::newStream(const pa_sample_spec& spec, const pa_channel_map& map) const {
  if (wakefulness_ == Wakefulness::kKeepsDeviceAwake) return pa_stream_new(context_, kStreamName, &spec, &map);
  // PipeWire before 1.6 ignores DONT_INHIBIT_AUTO_SUSPEND: there a passive node is what lets
  // the device sleep. It is linked all the same and fed whenever the device runs, from a
  // player's first cycle on. PulseAudio keeps the key as a plain stream property.
  pa_proplist* properties = pa_proplist_new();
  if (properties == nullptr) return nullptr;
  pa_proplist_sets(properties, "node.passive", "true");
  pa_stream* const stream = pa_stream_new_with_proplist(context_, kMixedStreamName, &spec, &map, properties);
  pa_proplist_free(properties);
  return stream;
}

// Out of memory in any of its callbacks, the recorder fails: its owner decides what next.
void MonitorRecorder::stateTrampoline(pa_stream*, void* self) {
  auto* recorder = static_cast<MonitorRecorder*>(self);
  withoutUnwinding([recorder] { recorder->stateChanged(); }, [recorder] { recorder->fail(kOutOfMemoryText); });
}

void MonitorRecorder::readTrampoline(pa_stream*, std::size_t, void* self) {
  auto* recorder = static_cast<MonitorRecorder*>(self);
  withoutUnwinding([recorder] { recorder->readable(); }, [recorder] { recorder->fail(kOutOfMemoryText); });
}

void MonitorRecorder::volumeSetTrampoline(pa_context*, int, void* self) {
  auto* recorder = static_cast<MonitorRecorder*>(self);
  withoutUnwinding([recorder] { recorder->volumeSet(); }, [recorder] { recorder->fail(kOutOfMemoryText); });
}

void MonitorRecorder::suspendedTrampoline(pa_stream*, void* self) {
  auto* recorder = static_cast<MonitorRecorder*>(self);
  withoutUnwinding([recorder] { recorder->suspendedChanged(); }, [recorder] { recorder->fail(kOutOfMemoryText); });
}

void MonitorRecorder::suspendedChanged() {
  if (phase_ == Phase::kReady && !detached_) events_.suspendedChanged();
}

bool MonitorRecorder::isSuspended() const {
  return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_suspended(stream_) > 0;
}

void MonitorRecorder::stateChanged() {
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_READY && phase_ == Phase::kConnecting) return streamReady();
  if (!PA_STREAM_IS_GOOD(state)) fail(errorText(failureCode(context_)));
}

void MonitorRecorder::streamReady() {
  const char* const device = pa_stream_get_device_name(stream_);
  if (device == nullptr || sink_.monitorSource != device) {
    return fail("capture stream opened on " + std::string(device != nullptr ? device : "?") + " instead of " +
                sink_.monitorSource);
  }
  // A desktop's stream-restore may re-apply a mute or a low volume that some earlier
  // stream of this name was given; the monitor would then hear silence.
  phase_ = Phase::kSettingVolume;
  pa_cvolume full;
  pa_cvolume_set(&full, channels_, PA_VOLUME_NORM);
  const std::uint32_t index = pa_stream_get_index(stream_);
  volumeOperations_[0] = pa_context_set_source_output_volume(context_, index, &full, volumeSetTrampoline, this);
  volumeOperations_[1] = pa_context_set_source_output_mute(context_, index, 0, volumeSetTrampoline, this);
  volumeAnswersPending_ = (volumeOperations_[0] != nullptr) + (volumeOperations_[1] != nullptr);
  if (volumeAnswersPending_ == 0) volumeSet();
}

void MonitorRecorder::volumeSet() {
  // A refused change is not fatal: the capture still works, only perhaps at a lower level.
  if (volumeAnswersPending_ > 0) --volumeAnswersPending_;
  if (volumeAnswersPending_ > 0 || phase_ != Phase::kSettingVolume) return;
  timeLimit_.cancel();
  phase_ = Phase::kReady;
  becameReady_ = true;
  if (!detached_) events_.ready();
}

void MonitorRecorder::readable() {
  // The server often sends one fragment in two pieces (where its ring buffer wraps), each
  // reported on its own. They are joined and handed on once the loop has dispatched all it
  // read in this turn: a piece handed on alone would cost the mix a pull and the capture
  // queue a wake-up, and its arrival, dated as if the rest were late, would hide from the
  // mix how little a stream's deliveries really jitter.
  while (pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (null data) adds nothing; a detached recorder only empties its buffer.
    if (data != nullptr && !detached_) join(data, bytes);
    pa_stream_drop(stream_);
  }
  if (joined_.empty()) return;
  pa_mainloop_api* const api = SoundServerThread::instance().api();
  if (handOnEvent_ == nullptr) handOnEvent_ = api->defer_new(api, handOnTrampoline, this);
  api->defer_enable(handOnEvent_, 1);
}

void MonitorRecorder::join(const void* data, std::size_t bytes) noexcept {
  const auto* piece = static_cast<const std::byte*>(data);
  // A backlog after a stall goes on in pieces of a bounded size, so the joining store
  // stays small for the rest of the run.
  if (joined_.size() + bytes > kJoinedLimitBytes) handOnJoined();
  try {
    joined_.insert(joined_.end(), piece, piece + bytes);
  } catch (const std::bad_alloc&) {
    handOnJoined();  // without memory to join, the pieces go on one by one
    events_.chunk(data, bytes);
  }
}

void MonitorRecorder::handOnTrampoline(pa_mainloop_api* api, pa_defer_event* event, void* self) {
  api->defer_enable(event, 0);
  static_cast<MonitorRecorder*>(self)->handOnJoined();
}

void MonitorRecorder::handOnJoined() noexcept {
  if (!joined_.empty() && !detached_) events_.chunk(joined_.data(), joined_.size());
  joined_.clear();
}

void MonitorRecorder::fail(const std::string& description) {
  if (phase_ == Phase::kFailed) return;
  phase_ = Phase::kFailed;
  timeLimit_.cancel();
  if (!detached_) events_.failed(description);
}

void retireLater(std::shared_ptr<MonitorRecorder> recorder, std::shared_ptr<ContextConnection> connection) {
  if (recorder != nullptr) recorder->detach();
  SoundServerThread::instance().post([recorder = std::move(recorder), connection = std::move(connection)]() mutable {
    recorder.reset();
    connection.reset();
  });
}

}  // namespace pulse
