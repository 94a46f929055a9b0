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
#include "platform/monotonic_clock.h"
#include "platform/pulse/devices/device_follower.h"
#include "platform/pulse/server/sound_server_thread.h"

namespace pulse {

namespace {

// How much audio may wait for a program that has fallen behind: 10 s. Unbounded, a host
// that stops reading for an hour would cost 1.4 GB; ten seconds (3.8 MB of float stereo)
// is far more than a healthy program ever needs and keeps memory flat.
constexpr std::int64_t kBacklogSeconds = 10;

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
  mix_ = std::make_unique<TimedMix>(spec.rate, spec.channels);
  toBacklog_ = [this](const float* frames, std::size_t count, TimedMix::Time captureTime) {
    blockMixed(frames, count, captureTime);
  };
  DeviceFollower::Events events;
  events.opened = [this](std::uint64_t stream, const std::string& sink) { mix_->addStream(stream, sink); };
  events.chunk = [this](std::uint64_t stream, const void* data, std::size_t bytes, TimedMix::Time arrival) {
    streamChunk(stream, data, bytes, arrival);
  };
  events.suspended = [this](std::uint64_t stream, bool suspended) { mix_->setSuspended(stream, suspended); };
  events.closed = [this](std::uint64_t stream) { mix_->endStream(stream); };
  events.pullDue = [this] { pull(MonotonicClock::now().time_since_epoch(), true); };
  events.started = [this, completion = std::move(completion)](const std::optional<std::string>& error) {
    // The output's time zero: just before CAPTURING, which the program writes once this
    // completion has run.
    if (!error) {
      const TimedMix::Time now = MonotonicClock::now().time_since_epoch();
      mix_->start(now);
      started_ = true;
      pull(now, true);
    }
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
  follower_ = std::make_unique<DeviceFollower>(sinkIndex_, spec.rate, spec.channels, std::move(events));
  DeviceFollower* const follower = follower_.get();
  SoundServerThread::instance().post([follower] { follower->start(); });
}

void PulseCaptureStream::streamChunk(std::uint64_t stream, const void* data, std::size_t bytes,
                                     TimedMix::Time arrival) noexcept {
  // Inside a libpulse callback: nothing may throw out of it, and the mix allocates nothing.
  mix_->chunk(stream, arrival, static_cast<const float*>(data), bytes / frameBytes_);
  pull(arrival, false);
}

void PulseCaptureStream::pull(TimedMix::Time now, bool flush) noexcept {
  if (!started_) return;
  mix_->pull(now, flush, toBacklog_);
  // Whatever else happens, the output moves on by itself when the mix says it may.
  if (const std::optional<TimedMix::Time> due = mix_->nextPullDue(now)) {
    follower_->armPull(std::chrono::ceil<std::chrono::microseconds>(*due));
  }
}

void PulseCaptureStream::blockMixed(const float* frames, std::size_t count, TimedMix::Time captureTime) noexcept {
  // The sound-server thread only copies and hands over: converting or writing here would
  // stall the server connection whenever the host reads slowly.
  if (!backlog_.pushCopy(chunkDescription_, frames, count * frameBytes_, {}, captureTime)) return;
  try {
    queue_->async([this] { drain(); });
  } catch (const std::bad_alloc&) {
    backlog_.drainNotScheduled();  // what waits goes out with the next chunk's drain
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
