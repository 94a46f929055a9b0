// The capture stream: the operating system's facility that delivers what the computer plays.
//
// Shape: ask for the shareable content (its displays), build a filter for one display and a
// configuration, make a stream with a delegate, register an output for audio on a serial
// queue, then start capture. Backends provide every function and factory declared here.
//
// Threads: completions may run on any thread (a backend's own included). Sample buffers
// arrive on the queue given to addStreamOutput(), one at a time, in delivery order; the
// stop-with-error callback arrives on a thread of the backend's choosing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/sample_buffer.h"
#include "platform/serial_queue.h"

struct Display {
  std::uint32_t displayId = 0;
  std::string name;  // backend's own label, for diagnostics only
};

class ShareableContent {
 public:
  explicit ShareableContent(std::vector<Display> displays) : displays_(std::move(displays)) {}
  // In the platform's order; may be empty.
  const std::vector<Display>& displays() const { return displays_; }

 private:
  std::vector<Display> displays_;
};

// Called once: with content and no error, or with an error (the content then is not used).
using ShareableContentCompletion =
    std::function<void(std::shared_ptr<const ShareableContent>, std::optional<PlatformError>)>;
void getShareableContent(ShareableContentCompletion completion);

// What to capture: one whole display, with nothing excluded.
struct ContentFilter {
  ContentFilter(Display chosenDisplay, std::vector<std::string> excludingApplications,
                std::vector<std::string> exceptingWindows);
  Display display;
  std::vector<std::string> excludedApplications;
  std::vector<std::string> exceptedWindows;
};

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

enum class StreamProperty {
  kCapturesAudio, kExcludesCurrentProcessAudio, kSampleRate, kChannelCount,
  kWidth, kHeight, kMinimumFrameInterval, kQueueDepth,
};

// Stream settings. Starts from the platform's defaults; remembers the order in which the
// properties were set, as settings applied later can override earlier ones on some systems.
class StreamConfiguration {
 public:
  void setCapturesAudio(bool value);
  void setExcludesCurrentProcessAudio(bool value);
  void setSampleRate(std::int32_t hz);
  void setChannelCount(std::int32_t channels);
  void setWidth(std::uint32_t pixels);
  void setHeight(std::uint32_t pixels);
  void setMinimumFrameInterval(MediaTime interval);
  void setQueueDepth(std::int32_t frames);

  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  std::int32_t sampleRate = 48000;
  std::int32_t channelCount = 2;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MediaTime minimumFrameInterval{};
  std::int32_t queueDepth = 8;
  std::vector<StreamProperty> setOrder;

 private:
  void noteSet(StreamProperty property) { setOrder.push_back(property); }
};

enum class StreamOutputType : int { kScreen = 0, kAudio = 1, kMicrophone = 2 };

class CaptureStream;

// Receives sample buffers; called on the queue it was registered with.
class StreamOutput {
 public:
  virtual void didOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& buffer,
                                     StreamOutputType type) = 0;

 protected:
  ~StreamOutput() = default;
};

// Hears when the stream stops because of an error; called on a backend thread.
class StreamDelegate {
 public:
  virtual void didStopWithError(CaptureStream& stream, const PlatformError& error) = 0;

 protected:
  ~StreamDelegate() = default;
};

class CaptureStream {
 public:
  // Never empty. The stream keeps a reference to `delegate`, which must outlive it.
  static std::shared_ptr<CaptureStream> make(const ContentFilter& filter,
                                             const StreamConfiguration& configuration,
                                             StreamDelegate& delegate);
  virtual ~CaptureStream() = default;

  // Registers `output` for buffers of `type`, delivered on `queue` (which must outlive the
  // stream). False on failure, with `error` set or left empty.
  virtual bool addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                               std::optional<PlatformError>& error) = 0;
  // Completion called once: no error when capture has started.
  virtual void startCapture(std::function<void(std::optional<PlatformError>)> completion) = 0;
};
