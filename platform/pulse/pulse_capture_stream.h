// The capture stream on Linux: every sink's audio, heard once. The chosen sink's monitor,
// followed across device changes, paces the stream; the other sinks that do not pass their
// audio on to another are recorded beside it and mixed in; the mix reaches the registered
// output on its queue through a bounded backlog.
//
// Threads: made and registered on the start-up task; chunks are copied on the
// sound-server thread and delivered on the registered queue; the stop is reported on the
// sound-server thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/pulse/chunk_backlog.h"
#include "platform/pulse/pacer_dating.h"
#include "platform/pulse/pacer_holdback.h"
#include "platform/stream_description.h"

namespace pulse {

class DeviceFollower;
class SinkMixer;

class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(std::uint32_t sinkIndex, const StreamConfiguration& configuration, StreamDelegate& delegate);

  // Start-up task, before startCapture(). Audio only: the picture has no meaning here.
  bool addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                       std::optional<PlatformError>& error) override;
  // Start-up task, once. The completion runs on the sound-server thread. From here on the
  // stream must live for the rest of the process: the sound-server thread and the queue
  // refer to it.
  void startCapture(std::function<void(std::optional<PlatformError>)> completion) override;

 private:
  // When a block's first frame was captured, since the monotonic clock's epoch; none when the
  // block only follows the one before (silence in real time, a stand-in's audio).
  using CaptureTime = PacerHoldback::CaptureTime;

  // Sound-server thread, each of these.
  void chunkArrived(const void* data, std::size_t bytes, CaptureTime captureTime = std::nullopt) noexcept;
  void pacerChunk(const void* data, std::size_t bytes, CaptureTime captureTime) noexcept;
  void pacerAudio(const void* data, std::size_t bytes, CaptureTime captureTime) noexcept;
  void holdForGap(const void* data, std::size_t bytes) noexcept;
  void releaseGapHold(std::size_t lostFrames, CaptureTime captureTime) noexcept;
  void releaseCovered() noexcept;                                   // sound-server thread
  void standInForPacer(std::uint64_t source);                       // sound-server thread
  void drain();                                            // the registered queue

  const std::uint32_t sinkIndex_;
  const std::int32_t rateHz_;
  const std::int32_t channels_;
  const std::size_t frameBytes_;
  const StreamDescription chunkDescription_;  // float32, interleaved, rateHz_, channels_
  StreamDelegate& delegate_;
  // Set by addStreamOutput() before capture starts, read-only afterwards.
  StreamOutput* output_ = nullptr;
  SerialQueue* queue_ = nullptr;
  ChunkBacklog backlog_;                       // thread-safe by itself
  PacerDating dating_;                         // sound-server thread
  // Made by startCapture(), then only touched on the sound-server thread.
  std::unique_ptr<DeviceFollower> follower_;  // the pacer and the other sinks' streams
  std::unique_ptr<SinkMixer> mixer_;
  std::unique_ptr<PacerHoldback> holdback_;  // null without memory: then nothing is held
  PacerHoldback::Release releaseHeld_;  // made once: held frames on to the backlog
  ChunkBacklog::InPlaceChange mixOthersIn_;  // made once: no allocation per chunk
  std::uint64_t standIn_ = 0;    // the mixed-in source that paces while no pacer delivers; 0: none
  std::uint64_t handOver_ = 0;   // the mixed-in source of the pacer's new sink, until lined up with it
  bool handOverLeft_ = false;    // that source's stream was let go meanwhile: the mixer keeps it
  int handOverWaits_ = 0;        // the new pacer's chunks of start-up silence dropped so far
  std::vector<float> silence_;   // what a stand-in's audio is mixed onto: made once, all zeros
  std::unique_ptr<float[]> lead_;  // a hand-over's frames before the pacer's first chunk: made once
  std::size_t leadCapacity_ = 0;   // in frames; gapHold_'s too
  // The pacer's audio since a gap in its stream, until the follower knows whether the
  // server lost audio there (a fill goes before it): made once, untouched until a gap.
  std::unique_ptr<float[]> gapHold_;
  std::size_t gapHeldFrames_ = 0;
};

}  // namespace pulse
