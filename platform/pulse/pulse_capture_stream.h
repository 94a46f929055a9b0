// The capture stream on Linux: every sink's audio, heard once. The chosen sink's monitor,
// followed across device changes, paces the stream; the other sinks that do not pass their
// audio on to another are recorded beside it and mixed in; the mix reaches the registered
// output on its queue through a bounded backlog.
//
// Threads: made and registered on the start-up task; chunks are copied on the
// sound-server thread and delivered on the registered queue; the stop is reported on the
// sound-server thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture_stream.h"
#include <pulse/context.h>

#include "platform/pulse/chunk_backlog.h"
#include "platform/pulse/sink_snapshot.h"
#include "platform/stream_description.h"

namespace pulse {

class DeviceFollower;
class OtherSinks;
class PacerHoldback;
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
  void chunkArrived(const void* data, std::size_t bytes) noexcept;  // sound-server thread
  void pacerChunk(const void* data, std::size_t bytes) noexcept;    // sound-server thread
  void pacerAudio(const void* data, std::size_t bytes) noexcept;    // sound-server thread
  void releaseCovered() noexcept;                                   // sound-server thread
  void devicesSeen(pa_context* context, const SinkSnapshot& snapshot);  // sound-server thread
  void recordOthers();                                                  // sound-server thread
  void standInForPacer(std::uint64_t source, std::size_t frameBytes);  // sound-server thread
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
  // Made by startCapture(), then only touched on the sound-server thread.
  std::unique_ptr<DeviceFollower> follower_;  // the pacer
  std::unique_ptr<OtherSinks> others_;
  std::unique_ptr<SinkMixer> mixer_;
  std::unique_ptr<PacerHoldback> holdback_;  // null without memory: then nothing is held
  std::function<void(float*, std::size_t)> releaseHeld_;  // made once: held frames on to the backlog
  ChunkBacklog::InPlaceChange mixOthersIn_;  // made once: no allocation per chunk
  pa_context* context_ = nullptr;            // the last look at the devices, kept for when
  SinkSnapshot lastSnapshot_;                // the pacer moves without a new one
  std::uint64_t standIn_ = 0;    // the mixed-in source that paces while no pacer delivers; 0: none
  std::uint64_t handOver_ = 0;   // the mixed-in source of the pacer's new sink, until lined up with it
  int handOverWaits_ = 0;        // the new pacer's chunks of start-up silence dropped so far
  std::vector<float> silence_;   // what a stand-in's audio is mixed onto: made once, all zeros
  std::unique_ptr<float[]> lead_;  // a hand-over's frames before the pacer's first chunk: made once
  std::size_t leadCapacity_ = 0;   // in frames
};

}  // namespace pulse
