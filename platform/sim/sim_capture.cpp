// The scripted capture platform: access, shareable content and the capture stream answer
// as the installed script says, and record what the program asked.
#include <chrono>
#include <thread>
#include <unistd.h>

#include "platform/capture_stream.h"
#include "platform/screen_capture_access.h"
#include "platform/sim/sim_state.h"
#include "protocol/status_lines.h"

namespace {

using sim::record;
using sim::script;

const char* propertyName(StreamProperty property) {
  switch (property) {
    case StreamProperty::kCapturesAudio: return "capturesAudio";
    case StreamProperty::kExcludesCurrentProcessAudio: return "excludesCurrentProcessAudio";
    case StreamProperty::kSampleRate: return "sampleRate";
    case StreamProperty::kChannelCount: return "channelCount";
    case StreamProperty::kWidth: return "width";
    case StreamProperty::kHeight: return "height";
    case StreamProperty::kMinimumFrameInterval: return "minimumFrameInterval";
    case StreamProperty::kQueueDepth: return "queueDepth";
  }
  return "?";
}

std::string propertyValue(const StreamConfiguration& c, StreamProperty property) {
  switch (property) {
    case StreamProperty::kCapturesAudio: return std::to_string(c.capturesAudio);
    case StreamProperty::kExcludesCurrentProcessAudio: return std::to_string(c.excludesCurrentProcessAudio);
    case StreamProperty::kSampleRate: return std::to_string(c.sampleRate);
    case StreamProperty::kChannelCount: return std::to_string(c.channelCount);
    case StreamProperty::kWidth: return std::to_string(c.width);
    case StreamProperty::kHeight: return std::to_string(c.height);
    case StreamProperty::kMinimumFrameInterval:
      return std::to_string(c.minimumFrameInterval.value) + "/" + std::to_string(c.minimumFrameInterval.timescale);
    case StreamProperty::kQueueDepth: return std::to_string(c.queueDepth);
  }
  return "?";
}

// A sample buffer exactly as the script describes it, failures included.
class ScriptedSampleBuffer final : public SampleBuffer {
 public:
  ScriptedSampleBuffer(const sim::ScriptedBuffer& b, MonotonicTime captureStarted)
      : scripted_(b),
        formatDescription_(b.advertised),
        payload_(b.payloadLayout.value_or(b.advertised.value_or(StreamDescription{})), b.payload) {
    if (b.capturedAtSeconds) {
      payload_.setCaptureTime(captureStarted + std::chrono::duration_cast<MonotonicClock::duration>(
                                                   std::chrono::duration<double>(*b.capturedAtSeconds)));
    }
  }

  bool isDataReady() const override { return scripted_.ready; }
  const FormatDescription* formatDescription() const override {
    return scripted_.hasFormatDescription ? &formatDescription_ : nullptr;
  }
  std::int64_t numSamples() const override { return scripted_.frames; }
  std::int32_t copyPcmInto(std::int32_t frameOffset, std::int32_t frameCount,
                           PcmBufferList& destination) const override {
    if (scripted_.copyStatus != 0) return scripted_.copyStatus;
    return payload_.copyPcmInto(frameOffset, frameCount, destination);
  }
  std::optional<MonotonicTime> captureTime() const override { return payload_.captureTime(); }

 private:
  const sim::ScriptedBuffer& scripted_;  // the script outlives every buffer
  FormatDescription formatDescription_;
  PcmSampleBuffer payload_;
};

class ScriptedCaptureStream final : public CaptureStream,
                                    public std::enable_shared_from_this<ScriptedCaptureStream> {
 public:
  explicit ScriptedCaptureStream(StreamDelegate& delegate) : delegate_(delegate) {}

  bool addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                       std::optional<PlatformError>& error) override {
    record("add-output type=" + std::to_string(static_cast<int>(type)) + " queue=" + queue.label() +
           " output-is-delegate=" + std::to_string(dynamic_cast<void*>(&output) == dynamic_cast<void*>(&delegate_)) +
           " program-refs=" + std::to_string(weak_from_this().use_count()));
    switch (script().registration) {
      case sim::RegistrationAnswer::kSucceeds:
        output_ = &output;
        queue_ = &queue;
        return true;
      case sim::RegistrationAnswer::kFailsWithError:
        error = PlatformError{script().registrationError};
        return false;
      case sim::RegistrationAnswer::kFailsWithoutError:
        return false;
    }
    return false;
  }

  void startCapture(std::function<void(std::optional<PlatformError>)> completion) override {
    record("start-capture program-refs=" + std::to_string(weak_from_this().use_count()));
    switch (script().start) {
      case sim::StartAnswer::kNeverCompletes:
        pendingForever_ = std::move(completion);
        return;
      case sim::StartAnswer::kFailsWithError:
        std::thread([completion] { completion(PlatformError{script().startError}); }).detach();
        return;
      case sim::StartAnswer::kSucceeds:
        std::thread([this, completion] {
          // Read just before the program hears of the start, on the same thread, so the
          // program's sample 0 follows it within the time of one call.
          captureStarted_ = MonotonicClock::now();
          completion(std::nullopt);
          deliverScriptedBuffers();
        }).detach();
        return;
    }
  }

 private:
  // On the platform's own thread; the program keeps the stream alive for good once capture
  // has started, so `this` stays valid.
  void deliverScriptedBuffers() {
    if (script().controlFd >= 0) {
      char go = 0;
      while (read(script().controlFd, &go, 1) < 0) {
      }
    }
    for (const sim::ScriptedBuffer& scripted : script().buffers) {
      // A timed buffer is delivered once all of it could have been captured, as a real
      // platform's would be: no sooner than its time plus its length.
      if (scripted.capturedAtSeconds && scripted.advertised && scripted.advertised->mSampleRate > 0) {
        const double endSeconds =
            *scripted.capturedAtSeconds + static_cast<double>(scripted.frames) / scripted.advertised->mSampleRate;
        // Slept for, not until: a library's sleep_until on a clock of the program's own
        // waits on a condition variable, and sleep_for is a plain nanosleep.
        const MonotonicTime due = captureStarted_ + std::chrono::duration_cast<MonotonicClock::duration>(
                                                        std::chrono::duration<double>(endSeconds));
        for (MonotonicTime now = MonotonicClock::now(); now < due; now = MonotonicClock::now()) {
          std::this_thread::sleep_for(due - now);
        }
      }
      queue_->async([this, &scripted] {
        const ScriptedSampleBuffer buffer(scripted, captureStarted_);
        output_->didOutputSampleBuffer(*this, buffer, scripted.type);
      });
    }
    queue_->async([this] {
      record("buffers-handled");
      if (script().stopError) {
        std::thread([this] { delegate_.didStopWithError(*this, PlatformError{*script().stopError}); }).detach();
      }
    });
  }

  StreamDelegate& delegate_;
  StreamOutput* output_ = nullptr;
  SerialQueue* queue_ = nullptr;
  std::function<void(std::optional<PlatformError>)> pendingForever_;
  // Written once on the delivering thread before any buffer is queued, read on the queue.
  MonotonicTime captureStarted_;
};

}  // namespace

bool preflightScreenCaptureAccess() {
  record("preflight-access");
  return script().permission;
}

void requestScreenCaptureAccess() { record("request-access"); }

// The scripted platform stands for the first one, macOS, and words its hint as that does.
std::string_view screenCaptureAccessHintLine() { return kPermissionHintLine; }

void getShareableContent(ShareableContentCompletion completion) {
  record("content-query");
  switch (script().content) {
    case sim::ContentAnswer::kNeverCompletes: {
      // Held for good, as a platform that never answers would.
      static ShareableContentCompletion held;
      held = std::move(completion);
      return;
    }
    case sim::ContentAnswer::kError:
      std::thread([completion] { completion(nullptr, PlatformError{script().contentError}); }).detach();
      return;
    case sim::ContentAnswer::kDisplays:
      std::thread([completion] {
        completion(std::make_shared<const ShareableContent>(script().displays), std::nullopt);
      }).detach();
      return;
  }
}

std::shared_ptr<CaptureStream> CaptureStream::make(const ContentFilter& filter,
                                                   const StreamConfiguration& configuration,
                                                   StreamDelegate& delegate) {
  record("filter display=" + std::to_string(filter.display.displayId) +
         " excluded-apps=" + std::to_string(filter.excludedApplications.size()) +
         " excepted-windows=" + std::to_string(filter.exceptedWindows.size()));
  std::string line = "configuration";
  for (StreamProperty property : configuration.setOrder) {
    line += std::string(" ") + propertyName(property) + "=" + propertyValue(configuration, property);
  }
  record(line);
  return std::make_shared<ScriptedCaptureStream>(delegate);
}
