// The capture object: opens the capture stream with audio, receives its sample buffers and
// hears when it stops. The process makes exactly one (`cap`) and never destroys it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/pcm_output.h"
#include "platform/audio_converter.h"
#include "platform/audio_format.h"
#include "platform/capture_stream.h"
#include "platform/file_handle.h"
#include "platform/serial_queue.h"

class Capturer final : public StreamOutput, public StreamDelegate {
 public:
  // Converts every audio buffer to `outputFormat` and writes it to `output`. Both must
  // outlive the capturer and are only read (the program passes its process-wide objects).
  Capturer(const AudioFormat& outputFormat, const FileHandle& output);

  // Capture start-up, run once on the background task. Blocks while it awaits the
  // platform; every failure ends the process inside it. Returns after "CAPTURING".
  void start();

  // Audio (and any other) sample buffers, called on `queue` only.
  void didOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& buffer,
                             StreamOutputType type) override;
  // The stream stopped with an error; called on a platform thread. Ends the process, and
  // takes no memory from the heap on the way: the error may be that memory ran out.
  void didStopWithError(CaptureStream& stream, const PlatformError& error) noexcept override;

 private:
  // Written once by start() after the output is registered, never read: it only keeps the
  // stream alive for the rest of the process.
  std::shared_ptr<CaptureStream> stream;
  // The converter cache. Read and written on `queue` only, which is serial: no lock.
  std::shared_ptr<AudioConverter> converter;
  std::shared_ptr<const AudioFormat> converterInFormat;
  // Where the converted audio stands on the timeline. Read and written on `queue` only.
  OutputTimeline timeline;
  // When capture started, on the monotonic clock (nanoseconds since its epoch; 0 while not
  // known): sample 0 of the output belongs there. Set once, by whichever comes first of the
  // start-up task (as the platform reports the start, before "CAPTURING") and `queue` (a
  // buffer handled before that), so an atomic exchange and no lock.
  std::atomic<std::int64_t> captureOriginNanos{0};
  MonotonicTime captureOrigin();
  // Where the stream delivers audio. Made by the constructor, never replaced.
  SerialQueue queue;
  // What the audio is converted to and where it goes. Set by the constructor, then only read
  // on `queue`; the objects are immutable, so no lock.
  const AudioFormat& outFormat;
  const FileHandle& stdoutHandle;
};
