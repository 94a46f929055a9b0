#include "platform/pulse/pulse_capture_stream.h"

#include <pulse/sample.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include "platform/audio_format.h"
#include "platform/pulse/device_follower.h"
#include "platform/pulse/other_sinks.h"
#include "platform/pulse/pacer_holdback.h"
#include "platform/pulse/sink_chains.h"
#include "platform/pulse/sink_mixer.h"
#include "platform/pulse/sound_server_thread.h"

namespace pulse {

namespace {

// How much audio may wait for a program that has fallen behind: 10 s. Unbounded, a host
// that stops reading for an hour would cost 1.4 GB; ten seconds (3.8 MB of float stereo)
// is far more than a healthy program ever needs and keeps memory flat.
constexpr std::int64_t kBacklogSeconds = 10;

// A stream that is only mixed in waits in the mixer's buffer anyway, so where the server
// times each stream on its own (PulseAudio) it need not come more often than 20 ms
// (against a 10 ms pacer that halved its wake-ups: three sinks cost 1.25-1.3 times one
// instead of up to 1.54). PipeWire runs every stream on its graph's cycle and cuts a cycle
// into pacer fragments; a mixed stream cut differently from the pacer there came out of
// step now and then and ran the mixer's buffer dry just after a source started (a
// dropout), so there it keeps the pacer's fragment.
constexpr std::chrono::milliseconds kMixedFragment{20};

// A hand-over waits out a new pacer stream's start-up silence (on PipeWire a cycle of
// zeros), or pacer frames still held back for that sink, for at most this many chunks:
// 120 ms, well within the mixed-in stream's 3 s store, and beyond the 100 ms
// a held frame waits at most.
constexpr int kMaxHandOverWaits = 6;

// A stand-in pacer's audio goes out in pieces no longer than the pacer's own fragment.
constexpr std::chrono::milliseconds kStandInPiece{20};

constexpr const char* kOnlyAudioText = "this capture stream delivers audio only";
constexpr const char* kUnsupportedFormatText = "unsupported sample rate or channel count";

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::uint32_t sinkIndex, const StreamConfiguration& configuration,
                                       StreamDelegate& delegate)
    : sinkIndex_(sinkIndex),
      rateHz_(configuration.sampleRate),
      channels_(configuration.channelCount),
      frameBytes_(sizeof(float) * static_cast<std::size_t>(std::max(configuration.channelCount, 0))),
      chunkDescription_(AudioFormat(SampleType::kFloat32, configuration.sampleRate,
                                    static_cast<std::uint32_t>(configuration.channelCount), true)
                            .streamDescription()),
      delegate_(delegate),
      backlog_(kBacklogSeconds * configuration.sampleRate) {}

bool PulseCaptureStream::addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                                         std::optional<PlatformError>& error) {
  if (type != StreamOutputType::kAudio) {
    error = PlatformError{kOnlyAudioText};
    return false;
  }
  output_ = &output;
  queue_ = &queue;
  return true;
}

void PulseCaptureStream::startCapture(std::function<void(std::optional<PlatformError>)> completion) {
  assert(output_ != nullptr && "register the audio output before starting capture");
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rateHz_),
                            static_cast<std::uint8_t>(channels_)};
  if (channels_ <= 0 || rateHz_ <= 0 || !pa_sample_spec_valid(&spec)) {
    completion(PlatformError{kUnsupportedFormatText});
    return;
  }
  DeviceFollower::Events events;
  events.chunk = [this](const void* data, std::size_t bytes) { pacerChunk(data, bytes); };
  events.started = [completion = std::move(completion)](std::optional<std::string> error) {
    completion(error ? std::optional<PlatformError>(PlatformError{*error}) : std::nullopt);
  };
  events.stopped = [this](const std::string& description) { delegate_.didStopWithError(*this, PlatformError{description}); };
  events.devicesSeen = [this](pa_context* context, const SinkSnapshot& snapshot) { devicesSeen(context, snapshot); };
  events.pacerMoved = [this] {
    // A sink recorded beside the pacer until now is handed over at the pacer's next chunk.
    handOver_ = others_->sourceOf(follower_->pacerSinkName());
    handOverWaits_ = 0;
    recordOthers();
  };
  follower_ = std::make_unique<DeviceFollower>(sinkIndex_, spec.rate, spec.channels, std::move(events));
  mixer_ = std::make_unique<SinkMixer>(spec.channels, spec.rate);
  const std::size_t frameBytes = pa_frame_size(&spec);
  mixOthersIn_ = [this, frameBytes](std::byte* bytes, std::size_t count) {
    mixer_->mixInto(reinterpret_cast<float*>(bytes), count / frameBytes);
  };
  OtherSinks::Events others;
  others.joined = [this](std::uint64_t source) { mixer_->addSource(source); };
  others.left = [this](std::uint64_t source) {
    // The pacer's new sink stays in the mix until the hand-over there is done (pacerChunk).
    if (source != handOver_) mixer_->removeSource(source);
  };
  others.chunk = [this, frameBytes](std::uint64_t source, const void* data, std::size_t bytes) {
    mixer_->sourceAudio(source, static_cast<const float*>(data), bytes / frameBytes);
    releaseCovered();
    standInForPacer(source, frameBytes);
  };
  holdback_ = PacerHoldback::make(spec.channels, spec.rate);
  releaseHeld_ = [this](float* frames, std::size_t count) { chunkArrived(frames, count * frameBytes_); };
  silence_.assign(std::size_t{spec.rate} * kStandInPiece.count() / 1000 * spec.channels, 0.0f);
  // As large as a mixed-in buffer's store, but left untouched until a hand-over fills it.
  leadCapacity_ = static_cast<std::size_t>(DriftBuffer::kStoreSeconds * spec.rate + 1);
  lead_.reset(new float[leadCapacity_ * spec.channels]);
  others_ = std::make_unique<OtherSinks>(spec.rate, spec.channels, std::move(others));
  DeviceFollower* const follower = follower_.get();
  SoundServerThread::instance().post([follower] { follower->start(); });
}

void PulseCaptureStream::chunkArrived(const void* data, std::size_t bytes) noexcept {
  // The sound-server thread only copies and hands over: converting or writing here would
  // stall the server connection whenever the host reads slowly. This runs inside a libpulse
  // callback, so nothing may throw out of it.
  if (!backlog_.pushCopy(chunkDescription_, data, bytes, mixOthersIn_)) return;
  try {
    queue_->async([this] { drain(); });
  } catch (const std::bad_alloc&) {
    backlog_.drainNotScheduled();  // what waits goes out with the next chunk's drain
  }
}

void PulseCaptureStream::pacerChunk(const void* data, std::size_t bytes) noexcept {
  if (handOver_ != 0) {
    // The pacer's first chunk on a sink that was mixed in until now: what that sink's mixed
    // stream had not yet let be heard goes out first, and what it had goes out only once.
    // What came before goes first. Pacer frames still held wait for that very sink's audio:
    // released now they would run its buffer dry and lose what it had; so while they wait,
    // the new pacer's chunk is dropped (the lead covers its time) and the next one tried.
    const bool mayWait = ++handOverWaits_ <= kMaxHandOverWaits;
    if (holdback_ != nullptr && !holdback_->empty()) {
      if (mayWait) return;
      holdback_->releaseAll(releaseHeld_);
    }
    const std::size_t frames = bytes / frameBytes_;
    const SinkMixer::HandOver splice =
        mixer_->handOver(handOver_, static_cast<const float*>(data), frames, lead_.get(), leadCapacity_, mayWait);
    if (splice.waiting) return;
    handOver_ = 0;
    handOverWaits_ = 0;
    recordOthers();  // the pacer's sink is no longer recorded beside it
    if (splice.leadFrames > 0) chunkArrived(lead_.get(), splice.leadFrames * frameBytes_);
    data = static_cast<const std::byte*>(data) + splice.skipFrames * frameBytes_;
    bytes -= splice.skipFrames * frameBytes_;
    if (bytes == 0) return;
  }
  pacerAudio(data, bytes);
}

void PulseCaptureStream::pacerAudio(const void* data, std::size_t bytes) noexcept {
  const std::size_t frames = bytes / frameBytes_;
  // The usual case: nothing waits, and every heard sink has its share already.
  if (holdback_ == nullptr || (holdback_->empty() && mixer_->framesCovered(frames) == frames)) {
    chunkArrived(data, bytes);
    return;
  }
  holdback_->hold(static_cast<const float*>(data), frames, std::chrono::steady_clock::now(), releaseHeld_);
  releaseCovered();
}

void PulseCaptureStream::releaseCovered() noexcept {
  if (holdback_ == nullptr || holdback_->empty()) return;
  holdback_->release(mixer_->framesCovered(holdback_->heldFrames()), std::chrono::steady_clock::now(), releaseHeld_);
}

void PulseCaptureStream::devicesSeen(pa_context* context, const SinkSnapshot& snapshot) {
  context_ = context;
  lastSnapshot_ = snapshot;
  recordOthers();
}

void PulseCaptureStream::recordOthers() {
  if (context_ == nullptr) return;
  // Every sink whose audio ends there, but the one that paces us, which is heard already. A
  // sink the pacer is moving to stays among the others until its own stream flows, and then
  // until the pacer's audio there is lined up with it (pacerChunk), so that nothing of it
  // is lost while the move is made.
  std::vector<SinkEntry> recorded = sinksToRecord(lastSnapshot_, pa_context_get_index(context_));
  const std::string pacer = follower_->pacerSinkName();
  if (handOver_ == 0 || handOver_ != others_->sourceOf(pacer)) {
    std::erase_if(recorded, [&pacer](const SinkEntry& sink) { return sink.name == pacer; });
  }
  others_->recordOnly(recorded, lastSnapshot_.onPipeWire() ? MonitorRecorder::kPacerFragment : kMixedFragment);
}

void PulseCaptureStream::standInForPacer(std::uint64_t source, std::size_t frameBytes) {
  // Between the loss of the pacer's sink and its successor's first chunk (60-120 ms), the
  // other sinks' audio would pile up with nothing to draw it: beyond the mixer's trim it is
  // cut, and the successor, often one of those sinks, starts later still. So the first
  // mixed-in sink to deliver meanwhile paces instead: whatever its buffer holds beyond its
  // cushion goes out at once, on silence, with every other sink mixed in as usual.
  if (follower_->pacerFlowing()) {
    standIn_ = 0;
    return;
  }
  if (standIn_ == 0 || mixer_->source(standIn_) == nullptr) standIn_ = source;
  if (source != standIn_) return;
  for (std::size_t frames = mixer_->framesBeyondTarget(source); frames > 0;) {
    const std::size_t piece = std::min(frames, silence_.size() / static_cast<std::size_t>(channels_));
    pacerAudio(silence_.data(), piece * frameBytes);
    frames -= piece;
  }
}

void PulseCaptureStream::drain() {
  // One queue task per burst rather than per chunk: a stalled queue then holds one task,
  // not a growing list of them, and what waits is bounded by the backlog alone.
  while (ChunkBacklog::Chunk buffer = backlog_.pop()) {
    output_->didOutputSampleBuffer(*this, *buffer, StreamOutputType::kAudio);
  }
}

}  // namespace pulse

std::shared_ptr<CaptureStream> CaptureStream::make(const ContentFilter& filter, const StreamConfiguration& configuration,
                                                   StreamDelegate& delegate) {
  // The display is a sink (its id is the sink's index); the picture settings have no
  // meaning for a sound server and are left unused. Leaving out our own audio needs
  // nothing: the program plays none.
  return std::make_shared<pulse::PulseCaptureStream>(filter.display.displayId, configuration, delegate);
}
