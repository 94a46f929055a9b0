#include "platform/pulse/pulse_capture_stream.h"

#include <pulse/sample.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/audio_format.h"
#include "platform/pulse/device_follower.h"
#include "platform/pulse/mix/frame_time.h"
#include "platform/pulse/pacer_holdback.h"
#include "platform/pulse/sink_mixer.h"
#include "platform/pulse/sound_server_thread.h"

namespace pulse {

namespace {

// How much audio may wait for a program that has fallen behind: 10 s. Unbounded, a host
// that stops reading for an hour would cost 1.4 GB; ten seconds (3.8 MB of float stereo)
// is far more than a healthy program ever needs and keeps memory flat.
constexpr std::int64_t kBacklogSeconds = 10;

// A hand-over waits out a new pacer stream's start-up silence (on PipeWire a cycle of
// zeros), or pacer frames still held back for that sink, for at most this many chunks:
// 120 ms, well within the mixed-in stream's 4 s store, and beyond the 100 ms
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
      backlog_(kBacklogSeconds * configuration.sampleRate),
      dating_(configuration.sampleRate) {}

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
  const std::size_t frameBytes = pa_frame_size(&spec);
  mixer_ = std::make_unique<SinkMixer>(spec.channels, spec.rate);
  mixOthersIn_ = [this, frameBytes](std::byte* bytes, std::size_t count) {
    // Pacer frames still held back follow these at once: the other sinks' cushions are
    // looked at as if those were drawn too.
    const std::size_t owed = holdback_ != nullptr ? holdback_->heldFrames() : 0;
    mixer_->mixInto(reinterpret_cast<float*>(bytes), count / frameBytes, owed);
  };
  DeviceFollower::Events events;
  events.pacerChunk = [this](const void* data, std::size_t bytes, bool hold, CaptureTime captureTime) {
    if (hold) holdForGap(data, bytes);
    else pacerChunk(data, bytes, captureTime);
  };
  events.mixed.joined = [this](std::uint64_t source) { mixer_->addSource(source); };
  events.mixed.left = [this](std::uint64_t source) {
    // The pacer's new sink stays in the mix until the hand-over there is done (pacerChunk).
    if (source == handOver_) handOverLeft_ = true;
    else mixer_->removeSource(source);
  };
  events.mixed.chunk = [this, frameBytes](std::uint64_t source, const void* data, std::size_t bytes) {
    mixer_->sourceAudio(source, static_cast<const float*>(data), bytes / frameBytes);
    releaseCovered();
    if (source == standIn_) standInForPacer(source);
  };
  events.handOver = [this](std::uint64_t source) {
    // A hand-over called off before it was done: its source goes now if it was let go.
    if (handOver_ != 0 && handOver_ != source && handOverLeft_) mixer_->removeSource(handOver_);
    handOverLeft_ = false;
    handOver_ = source;
    handOverWaits_ = 0;
  };
  events.standIn = [this](std::uint64_t source) { standIn_ = source; };
  events.silence = [this](std::size_t frames) {
    const std::size_t pieceFrames = silence_.size() / static_cast<std::size_t>(channels_);
    for (std::size_t piece = 0; frames > 0; frames -= piece) {
      piece = std::min(frames, pieceFrames);
      pacerAudio(silence_.data(), piece * frameBytes_, std::nullopt);
    }
  };
  events.releaseHeld = [this](std::size_t lostFrames, CaptureTime captureTime) {
    releaseGapHold(lostFrames, captureTime);
  };
  events.sourceLost = [this](std::uint64_t source, std::size_t lostFrames, std::size_t beforeNewest) {
    mixer_->sourceLost(source, lostFrames, beforeNewest);
  };
  events.started = [completion = std::move(completion)](const std::optional<std::string>& error) {
    completion(error ? std::optional<PlatformError>(PlatformError{*error}) : std::nullopt);
  };
  // The out-of-memory reason is made now, while there is memory: a capture that stops
  // because memory ran out is reported without taking any. Copying another reason needs the
  // heap when it is long; if that fails too, the reason reported is the lack of memory.
  events.stopped = [this, outOfMemory = PlatformError{kOutOfMemoryText}](const std::string& description) {
    const PlatformError* error = &outOfMemory;
    PlatformError copy;
    if (description != outOfMemory.localizedDescription) {
      try {
        copy.localizedDescription = description;
        error = &copy;
      } catch (const std::bad_alloc&) {
        // `error` stays the lack of memory.
      }
    }
    delegate_.didStopWithError(*this, *error);
  };
  holdback_ = PacerHoldback::make(spec.channels, spec.rate);
  releaseHeld_ = [this](float* frames, std::size_t count, CaptureTime captureTime) {
    chunkArrived(frames, count * frameBytes_, captureTime);
  };
  silence_.assign(std::size_t{spec.rate} * kStandInPiece.count() / 1000 * spec.channels, 0.0f);
  // As large as a mixed-in buffer's store, but left untouched until a hand-over fills it.
  leadCapacity_ = static_cast<std::size_t>(DriftBuffer::kStoreSeconds * spec.rate + 1);
  lead_.reset(new float[leadCapacity_ * spec.channels]);
  gapHold_.reset(new float[leadCapacity_ * spec.channels]);
  follower_ = std::make_unique<DeviceFollower>(sinkIndex_, spec.rate, spec.channels, std::move(events));
  DeviceFollower* const follower = follower_.get();
  SoundServerThread::instance().post([follower] { follower->start(); });
}

void PulseCaptureStream::chunkArrived(const void* data, std::size_t bytes, CaptureTime captureTime) noexcept {
  // The sound-server thread only copies and hands over: converting or writing here would
  // stall the server connection whenever the host reads slowly. This runs inside a libpulse
  // callback, so nothing may throw out of it.
  captureTime = dating_.dateBlock(captureTime, bytes / frameBytes_);
  if (!backlog_.pushCopy(chunkDescription_, data, bytes, mixOthersIn_, captureTime)) return;
  try {
    queue_->async([this] { drain(); });
  } catch (const std::bad_alloc&) {
    backlog_.drainNotScheduled();  // what waits goes out with the next chunk's drain
  }
}

void PulseCaptureStream::pacerChunk(const void* data, std::size_t bytes, CaptureTime captureTime) noexcept {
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
    const std::uint64_t handedOver = std::exchange(handOver_, 0);
    handOverWaits_ = 0;
    handOverLeft_ = false;
    follower_->handOverDone(handedOver);  // the pacer's sink is no longer recorded beside it
    // The lead stands just before the chunk's kept frames on the new sink's timeline, and
    // it continues the audio that went before (pacer_dating.h).
    if (captureTime) {
      const double keptFrom = static_cast<double>(splice.skipFrames) - static_cast<double>(splice.leadFrames);
      *captureTime += durationOfFrames(keptFrom, rateHz_);
      dating_.continueFrom(*captureTime);
    }
    if (splice.leadFrames > 0) chunkArrived(lead_.get(), splice.leadFrames * frameBytes_, std::exchange(captureTime, std::nullopt));
    data = static_cast<const std::byte*>(data) + splice.skipFrames * frameBytes_;
    bytes -= splice.skipFrames * frameBytes_;
    if (bytes == 0) return;
  }
  pacerAudio(data, bytes, captureTime);
}

void PulseCaptureStream::holdForGap(const void* data, std::size_t bytes) noexcept {
  const std::size_t frames = bytes / frameBytes_;
  const auto* samples = static_cast<const float*>(data);
  const std::size_t channels = static_cast<std::size_t>(channels_);
  if (gapHeldFrames_ + frames > leadCapacity_) {
    // More than the store holds (a backlog of seconds after a long stall): what was held
    // goes on now, and any fill then comes after it rather than nothing at all being held.
    releaseGapHold(0, std::nullopt);
    if (frames > leadCapacity_) return pacerChunk(data, bytes, std::nullopt);
  }
  std::copy(samples, samples + frames * channels, gapHold_.get() + gapHeldFrames_ * channels);
  gapHeldFrames_ += frames;
}

void PulseCaptureStream::releaseGapHold(std::size_t lostFrames, CaptureTime captureTime) noexcept {
  const std::size_t held = std::exchange(gapHeldFrames_, 0);
  if (lostFrames == 0 && held == 0) return;
  // Every pacer frame from before the gap goes first.
  if (holdback_ != nullptr) holdback_->releaseAll(releaseHeld_);
  const std::size_t channels = static_cast<std::size_t>(channels_);
  if (lostFrames + held <= leadCapacity_) {
    // The silence and the audio after it in one piece: the other sinks' buffers gained what
    // the pacer held meanwhile (and each its own silence, sourceLost), and drawn 20 ms at a
    // time that would look like a burst of theirs, whose excess they would take out of the
    // first silence they hold, the very one just put in; drawn at once, it is what the
    // pacer owed them.
    float* const block = gapHold_.get();
    std::memmove(block + lostFrames * channels, block, held * channels * sizeof(float));
    std::fill(block, block + lostFrames * channels, 0.0f);
    pacerChunk(block, (lostFrames + held) * frameBytes_, captureTime);
    return;
  }
  // More than the store holds (a loss of seconds): the silence in pieces, then the audio.
  const std::size_t pieceFrames = silence_.size() / channels;
  for (std::size_t piece = 0; lostFrames > 0; lostFrames -= piece) {
    piece = std::min(lostFrames, pieceFrames);
    chunkArrived(silence_.data(), piece * frameBytes_, std::exchange(captureTime, std::nullopt));
  }
  if (held > 0) pacerChunk(gapHold_.get(), held * frameBytes_, captureTime);
}

void PulseCaptureStream::pacerAudio(const void* data, std::size_t bytes, CaptureTime captureTime) noexcept {
  const std::size_t frames = bytes / frameBytes_;
  // The usual case: nothing waits, and every heard sink has its share already.
  if (holdback_ == nullptr || (holdback_->empty() && mixer_->framesCovered(frames) == frames)) {
    chunkArrived(data, bytes, captureTime);
    return;
  }
  holdback_->hold(static_cast<const float*>(data), frames, captureTime, MonotonicClock::now(), releaseHeld_);
  releaseCovered();
}

void PulseCaptureStream::releaseCovered() noexcept {
  if (holdback_ == nullptr || holdback_->empty()) return;
  holdback_->release(mixer_->framesCovered(holdback_->heldFrames()), MonotonicClock::now(), releaseHeld_);
}

void PulseCaptureStream::standInForPacer(std::uint64_t source) {
  // Between the loss of the pacer's sink and its successor's first chunk (60-120 ms), the
  // other sinks' audio would pile up with nothing to draw it, and the successor, often one
  // of those sinks, would start later still. So the sink standing in paces instead: whatever
  // its buffer holds beyond its cushion goes out at once, on silence, with every other
  // sink mixed in as usual.
  for (std::size_t frames = mixer_->framesBeyondTarget(source); frames > 0;) {
    const std::size_t piece = std::min(frames, silence_.size() / static_cast<std::size_t>(channels_));
    pacerAudio(silence_.data(), piece * frameBytes_, std::nullopt);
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
