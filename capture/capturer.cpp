#include "capture/capturer.h"

#include <cassert>
#include <memory>

#include "audio/pcm_output.h"
#include "audio/sample_intake.h"
#include "capture/completion.h"
#include "platform/screen_capture_access.h"
#include "protocol/exit_status.h"
#include "protocol/status_lines.h"

namespace {

constexpr const char* kQueueLabel = "com.tolvane.audio.sck";

// Stands in for the error object a failed registration should have carried.
constexpr std::string_view kMissingRegistrationError = "audio output registration failed";

struct ContentResult {
  std::shared_ptr<const ShareableContent> content;
  std::optional<PlatformError> error;
};

[[noreturn]] void failWithoutPermission() {
  elog(kNoPermissionLine);
  elog(screenCaptureAccessHintLine());
  requestScreenCaptureAccess();
  endProcess(ExitStatus::kNoPermission);
}

StreamConfiguration audioStreamConfiguration() {
  // Audio at the rate and layout the converter is tuned for; the picture side is kept as
  // small and as rare as the stream allows, since nothing reads it.
  StreamConfiguration configuration;
  configuration.setCapturesAudio(true);
  configuration.setExcludesCurrentProcessAudio(true);
  configuration.setSampleRate(48000);
  configuration.setChannelCount(2);
  configuration.setWidth(2);
  configuration.setHeight(2);
  configuration.setMinimumFrameInterval(MediaTime{1, 1});
  configuration.setQueueDepth(6);
  return configuration;
}

}  // namespace

Capturer::Capturer(const AudioFormat& outputFormat, const FileHandle& output)
    : queue(kQueueLabel), outFormat(outputFormat), stdoutHandle(output) {}

void Capturer::start() {
  if (!preflightScreenCaptureAccess()) failWithoutPermission();

  Completion<ContentResult> contentArrived;
  getShareableContent([&contentArrived](std::shared_ptr<const ShareableContent> content,
                                        std::optional<PlatformError> error) {
    contentArrived.resume(ContentResult{std::move(content), std::move(error)});
  });
  const ContentResult result = contentArrived.await();
  if (result.error) failWith(ExitStatus::kStartFailed, startCaptureErrorLine(result.error->localizedDescription));
  // Content without an error but with no object is treated as content with no display.
  if (!result.content || result.content->displays().empty()) failWith(ExitStatus::kNoDisplay, kNoDisplayLine);

  const ContentFilter filter(result.content->displays().front(), {}, {});
  const StreamConfiguration configuration = audioStreamConfiguration();
  std::shared_ptr<CaptureStream> newStream = CaptureStream::make(filter, configuration, *this);

  std::optional<PlatformError> registrationError;
  if (!newStream->addStreamOutput(*this, StreamOutputType::kAudio, queue, registrationError)) {
    failWith(ExitStatus::kStartFailed,
             startCaptureErrorLine(registrationError ? std::string_view(registrationError->localizedDescription)
                                                     : kMissingRegistrationError));
  }
  stream = newStream;

  Completion<std::optional<PlatformError>> captureStarted;
  stream->startCapture([this, &captureStarted](std::optional<PlatformError> error) {
    // Taken as the platform reports the start, not when this task wakes: the wake-up may
    // come late on a loaded machine, and the timeline must not start late with it.
    if (!error) captureOrigin();
    captureStarted.resume(std::move(error));
  });
  if (const std::optional<PlatformError> error = captureStarted.await()) {
    failWith(ExitStatus::kStartFailed, startCaptureErrorLine(error->localizedDescription));
  }
  elog(kCapturingLine);
}

void Capturer::didOutputSampleBuffer(CaptureStream&, const SampleBuffer& buffer, StreamOutputType type) {
  assert(queue.isCurrent() && "sample buffers must arrive on the capture queue");
  if (type != StreamOutputType::kAudio) return;
  std::optional<IntakeResult> input = takeInSampleBuffer(buffer);
  if (!input) return;
  const CaptureMoment when{captureOrigin(), buffer.captureTime(), MonotonicClock::now()};
  convertAndWrite(*input, when, timeline, converter,
                  converterInFormat, outFormat, stdoutHandle);
}

MonotonicTime Capturer::captureOrigin() {
  using Clock = MonotonicClock;
  std::int64_t origin = captureOriginNanos.load(std::memory_order_acquire);
  if (origin == 0) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    // The first to set it wins; the loser reads the winner's time.
    origin = captureOriginNanos.compare_exchange_strong(origin, now, std::memory_order_acq_rel) ? now : origin;
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(origin)));
}

void Capturer::didStopWithError(CaptureStream&, const PlatformError& error) noexcept {
  // The stream may have stopped because memory ran out, so the line is not put together on
  // the heap: that would throw here, on the platform's thread, and end in an abort.
  failWith(ExitStatus::kStreamStopped, kStreamStoppedHead, error.localizedDescription);
}
