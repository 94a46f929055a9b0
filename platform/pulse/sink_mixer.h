// Sums the audio of every other output device into the pacer's chunks.
//
// The default sink's monitor is the pacer: its chunks set the output clock, and silence
// flows when nothing plays. Every other sink's monitor is a secondary source, whose audio
// is added to the pacer's chunks at its own level: no normalisation and no clipping here
// (later stages saturate). Each source passes through a DriftBuffer of its own, which
// takes its clock's drift out, primes and fades it, and holds its bursts (drift_buffer.h).
//
// What the caller may rely on: the pacer's own samples pass bit-exact wherever no source
// adds anything (no source, a source still priming or dry, or a source's exact zeros);
// each source adds about DriftBuffer::kTargetFillSeconds of delay (and a burst's excess
// until that source's next silence) and loses nothing unless a backlog outgrows its fixed
// store; nothing allocates per chunk and nothing throws.
//
// Frames are interleaved float32, `channels` per frame, at the pacer's rate. No libpulse
// here. Sound-server thread only: every call comes from the same thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/pulse/drift_buffer.h"

namespace pulse {

class SinkMixer {
 public:
  SinkMixer(std::uint32_t channels, double rateHz);

  // A secondary source joins; it is heard once it has gathered its target fill. An id
  // already present is left as it is; a source whose buffer cannot be had (memory ran out)
  // is ignored, and so is its audio.
  void addSource(std::uint64_t id) noexcept;
  // The source goes; what it had buffered is let go. An unknown id is ignored.
  void removeSource(std::uint64_t id) noexcept;
  // Audio a secondary source delivered, as its own device clock produced it: any number of
  // whole frames, 0 included; `frames` is read during the call only. Unknown ids are ignored.
  void sourceAudio(std::uint64_t id, const float* frames, std::size_t frameCount) noexcept;
  // The server lost `frameCount` of that source's audio before its newest `beforeNewest`
  // frames: zeros of that length go in there (DriftBuffer::insertSilence).
  void sourceLost(std::uint64_t id, std::size_t frameCount, std::size_t beforeNewest) noexcept;
  // The pacer's chunk: every source's audio, drift-corrected, is added into `frames` in
  // place. frameCount frames are drawn from each source (after its correction).
  // `owedFrames`: pacer frames that arrived with these and follow at once
  // (DriftBuffer::addInto).
  void mixInto(float* frames, std::size_t frameCount, std::size_t owedFrames = 0) noexcept;

  // A source that delivered within this is still delivering, silence or not.
  static constexpr std::chrono::milliseconds kStillDelivering{40};
  // Pacer frames that every source being heard, and sounding (not all exact zeros) or still
  // delivering, can fill now without running dry; as many as asked for when there is none.
  std::size_t framesCovered(std::size_t wanted) const noexcept;

  // Frames the source holds beyond its cushion (DriftBuffer::framesBeyondTarget): what a
  // chunk of that length would draw from it without running it down. 0 for an unknown id.
  std::size_t framesBeyondTarget(std::uint64_t id) const;

  // The pacer now records the device that source `id` was mixed in from, and `chunk` is
  // its first chunk there. So that the switch neither loses nor repeats that device's audio,
  // the source's frames not yet heard that come before the chunk are copied into `lead`
  // (room for `leadCapacity` frames), and what the source had heard of the chunk already is
  // to be skipped; the source then leaves. Where the two cannot be lined up (silence), all
  // the source held goes into `lead`: nothing it heard is lost. An unknown id gives {0, 0}.
  //
  // A new stream on PipeWire starts with exact zeros (a cycle and a bit) before the device's
  // audio reaches it. Leading zeros are skipped; a chunk of nothing else, while the source
  // still holds audio not yet heard, is not the device's sound: with `mayWait`, nothing is
  // done, the source stays, and the caller drops the chunk and tries again with the next
  // (the lead then covers that time).
  struct HandOver {
    std::size_t leadFrames = 0;  // frames written to `lead`, to go out before the chunk
    std::size_t skipFrames = 0;  // frames at the start of the chunk heard already
    bool waiting = false;        // the chunk was start-up silence: drop it, try the next
  };
  HandOver handOver(std::uint64_t id, const float* chunk, std::size_t chunkFrames, float* lead,
                    std::size_t leadCapacity, bool mayWait) noexcept;

  std::size_t sourceCount() const { return sources_.size(); }
  // For tests and diagnostics: the source's buffer (its fill, its ratio, whether it is
  // heard), valid until the source is removed; null for an unknown id.
  const DriftBuffer* source(std::uint64_t id) const;

 private:
  struct Source {
    std::uint64_t id;
    std::unique_ptr<DriftBuffer> buffer;  // never null
    MonotonicTime lastAudio{};  // when it last delivered
  };
  const Source* findSource(std::uint64_t id) const;
  DriftBuffer* find(std::uint64_t id) const;

  const std::uint32_t channels_;
  const double rateHz_;
  std::vector<Source> sources_;  // in the order they joined; a few at the most
};

}  // namespace pulse
