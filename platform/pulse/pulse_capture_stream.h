// The capture stream on Linux: every sink's audio, heard once. The chosen sink's monitor is
// followed across device changes and the other sinks that do not pass their audio on to
// another are recorded beside it (device_follower.h); every stream's audio is mixed by
// time (mix/timed_mix.h), and the mix reaches the registered output on its queue through a
// bounded backlog, each block with the time its sound was captured.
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
#include "platform/pulse/streams/chunk_backlog.h"
#include "platform/pulse/mix/timed_mix.h"
#include "platform/stream_description.h"

namespace pulse {

class DeviceFollower;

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
  // Sound-server thread, each of these.
  void streamChunk(std::uint64_t stream, const void* data, std::size_t bytes, TimedMix::Time arrival) noexcept;
  void pull(TimedMix::Time now, bool flush) noexcept;
  void blockMixed(const float* frames, std::size_t count, TimedMix::Time captureTime) noexcept;
  void drain();  // the registered queue

  const std::uint32_t sinkIndex_;
  const std::int32_t rateHz_;
  const std::int32_t channels_;
  const std::size_t frameBytes_;
  const StreamDescription chunkDescription_;  // float32, interleaved, rateHz_, channels_
  StreamDelegate& delegate_;
  // Set by addStreamOutput() before capture starts, read-only afterwards.
  StreamOutput* output_ = nullptr;
  SerialQueue* queue_ = nullptr;
  ChunkBacklog backlog_;  // thread-safe by itself
  // Made by startCapture(), then only touched on the sound-server thread.
  std::unique_ptr<DeviceFollower> follower_;  // every stream, and the device events
  std::unique_ptr<TimedMix> mix_;
  TimedMix::Emit toBacklog_;  // made once: no allocation per pull
  bool started_ = false;      // the mix's time zero is set: pulls may hand audio on
};

}  // namespace pulse
