// The capture stream on Linux: the chosen sink's monitor, followed across device changes,
// delivered to the registered output on its queue through a bounded backlog.
//
// Threads: made and registered on the start-up task; chunks are copied on the
// sound-server thread and delivered on the registered queue; the stop is reported on the
// sound-server thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/capture_stream.h"
#include "platform/pulse/chunk_backlog.h"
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
  void chunkArrived(const void* data, std::size_t bytes) noexcept;  // sound-server thread
  void drain();                                            // the registered queue

  const std::uint32_t sinkIndex_;
  const std::int32_t rateHz_;
  const std::int32_t channels_;
  const StreamDescription chunkDescription_;  // float32, interleaved, rateHz_, channels_
  StreamDelegate& delegate_;
  // Set by addStreamOutput() before capture starts, read-only afterwards.
  StreamOutput* output_ = nullptr;
  SerialQueue* queue_ = nullptr;
  ChunkBacklog backlog_;                       // thread-safe by itself
  std::unique_ptr<DeviceFollower> follower_;   // made by startCapture(), then only touched on the sound-server thread
};

}  // namespace pulse
