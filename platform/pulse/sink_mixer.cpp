// Every other sink's audio, summed into the pacer's chunk.
//
//   secondary source a ──(1)──► DriftBuffer a ──┐
//   secondary source b ──(1)──► DriftBuffer b ──┤
//                                               ▼
//   pacer chunk ───────────────────────────(2) + in place ──► the capture's chunk
//
// 1. Each source's chunks go to its own buffer as they arrive, whatever their size and
//    however they interleave with the pacer's: the buffer takes out its clock's drift.
// 2. Each pacer chunk gets every buffer's next frames added in place, one source after
//    the other, each at its own level. Nothing is scaled or clipped here (later stages
//    saturate), and a buffer adds nothing where it has nothing to say, so the pacer's own
//    samples pass bit-exact there.
//
// Memory is taken only when a source joins (its buffer) and let go when it leaves: nothing
// per chunk.
#include "platform/pulse/sink_mixer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/monotonic_clock.h"

namespace pulse {

SinkMixer::SinkMixer(std::uint32_t channels, double rateHz) : channels_(channels), rateHz_(rateHz) {}

void SinkMixer::addSource(std::uint64_t id) noexcept {
  if (find(id) != nullptr) return;
  std::unique_ptr<DriftBuffer> buffer = DriftBuffer::make(channels_, rateHz_);
  if (buffer == nullptr) return;
  try {
    sources_.push_back(Source{id, std::move(buffer)});
  } catch (const std::bad_alloc&) {
    // Called from a libpulse callback, where nothing may unwind: this source goes unheard
    // rather than the capture ending.
  }
}

void SinkMixer::removeSource(std::uint64_t id) noexcept {
  std::erase_if(sources_, [id](const Source& source) { return source.id == id; });
}

void SinkMixer::sourceAudio(std::uint64_t id, const float* frames, std::size_t frameCount) noexcept {
  for (Source& source : sources_) {
    if (source.id != id) continue;
    source.buffer->push(frames, frameCount);
    source.lastAudio = MonotonicClock::now();
  }
}

void SinkMixer::mixInto(float* frames, std::size_t frameCount, std::size_t owedFrames) noexcept {
  for (Source& source : sources_) source.buffer->addInto(frames, frameCount, owedFrames);
}

std::size_t SinkMixer::framesCovered(std::size_t wanted) const noexcept {
  const auto now = MonotonicClock::now();
  for (const Source& source : sources_) {
    // A sink that is sounding is worth waiting for, and so is one still delivering (its
    // last audio within two fragments), even silence: run dry by a few frames, it fades,
    // primes again and comes back shifted, and a burst after a stall then costs the next
    // silence its excess (a 40 ms slip against the pacer was seen after a 1 s pause). One
    // whose last audio is silence and that has stopped delivering may have stopped for
    // good: a sink suspends when idle (PulseAudio), and waiting for it held the capture up
    // 100 ms each time.
    if (!source.buffer->heard()) continue;
    if (source.buffer->unheardIsSilent() && now - source.lastAudio > kStillDelivering) continue;
    wanted = std::min(wanted, source.buffer->framesReady());
  }
  return wanted;
}

void SinkMixer::sourceLost(std::uint64_t id, std::size_t frameCount, std::size_t beforeNewest) noexcept {
  if (DriftBuffer* const buffer = find(id)) buffer->insertSilence(frameCount, beforeNewest);
}

std::size_t SinkMixer::framesBeyondTarget(std::uint64_t id) const {
  const DriftBuffer* buffer = find(id);
  return buffer != nullptr ? buffer->framesBeyondTarget() : 0;
}

SinkMixer::HandOver SinkMixer::handOver(std::uint64_t id, const float* chunk, std::size_t chunkFrames, float* lead,
                                        std::size_t leadCapacity, bool mayWait) noexcept {
  const Source* const found = findSource(id);
  if (found == nullptr) return {};
  DriftBuffer* const buffer = found->buffer.get();
  // A new stream's exact zeros before its first sound are lined up with nothing: they are
  // the stream's own start (PipeWire fills the rest of its first cycles so), or silence the
  // source holds too and then hands on in the lead.
  const float* const firstSound =
      std::find_if(chunk, chunk + chunkFrames * channels_, [](float sample) { return sample != 0.0f; });
  const std::size_t padding = static_cast<std::size_t>(firstSound - chunk) / channels_;
  HandOver result;
  if (padding == chunkFrames && mayWait && !buffer->unheardIsSilent()) {
    result.waiting = true;
    return result;
  }
  const double sinceLastAudio = std::chrono::duration<double>(MonotonicClock::now() - found->lastAudio).count();
  const std::optional<std::ptrdiff_t> offset =
      padding == chunkFrames ? std::nullopt
                             : buffer->alignmentOf(chunk + padding * channels_, chunkFrames - padding,
                                                   sinceLastAudio * rateHz_);
  if (!offset) {
    result.leadFrames = buffer->drawRaw(lead, leadCapacity);
  } else if (*offset >= 0) {
    result.leadFrames = buffer->drawRaw(lead, std::min(static_cast<std::size_t>(*offset), leadCapacity));
    result.skipFrames = padding;
  } else {
    result.skipFrames = std::min(padding + static_cast<std::size_t>(-*offset), chunkFrames);
  }
  removeSource(id);
  return result;
}

const DriftBuffer* SinkMixer::source(std::uint64_t id) const { return find(id); }

const SinkMixer::Source* SinkMixer::findSource(std::uint64_t id) const {
  const auto found =
      std::find_if(sources_.begin(), sources_.end(), [id](const Source& source) { return source.id == id; });
  return found == sources_.end() ? nullptr : &*found;
}

DriftBuffer* SinkMixer::find(std::uint64_t id) const {
  const Source* const found = findSource(id);
  return found == nullptr ? nullptr : found->buffer.get();
}

}  // namespace pulse
