// The capture stream on macOS: an SCStream over one display, configured in the order the
// program set its configuration, with a small bridge object that ScreenCaptureKit calls.
//
// Threads: make, addStreamOutput and startCapture run on the program's start-up thread;
// sample buffers arrive on the dispatch queue given to addStreamOutput; the stop arrives on
// a ScreenCaptureKit thread.
#include <Availability.h>
#include <Foundation/Foundation.h>
#include <ScreenCaptureKit/ScreenCaptureKit.h>

#include <array>
#include <utility>

#include "platform/capture_stream.h"
#include "platform/macos/cm_sample_buffer.h"
#include "platform/macos/ns_error.h"
#include "platform/macos/shared_displays.h"

namespace {
class ScreenCaptureStream;
}  // namespace

// Adopts the two protocols and forwards to its C++ owner, which it does not own: the owner
// owns it and outlives it (the program keeps the stream for the life of the process).
@interface TapStreamBridge : NSObject <SCStreamOutput, SCStreamDelegate>
- (instancetype)initWithOwner:(ScreenCaptureStream*)owner;
@end

namespace {

std::optional<SCStreamOutputType> screenCaptureKitType(StreamOutputType type) {
  switch (type) {
    case StreamOutputType::kScreen: return SCStreamOutputTypeScreen;
    case StreamOutputType::kAudio: return SCStreamOutputTypeAudio;
    case StreamOutputType::kMicrophone:
      // The name is the macOS 15 SDK's (Xcode 16); built with Xcode 15's SDK 14.x, a Mac
      // cannot be asked for the microphone at all.
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 150000
      if (@available(macOS 15.0, *)) return SCStreamOutputTypeMicrophone;
#endif
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<StreamOutputType> programType(SCStreamOutputType type) {
  if (type == SCStreamOutputTypeScreen) return StreamOutputType::kScreen;
  if (type == SCStreamOutputTypeAudio) return StreamOutputType::kAudio;
  return std::nullopt;  // the microphone is never asked for
}

// Applies each property in the order the program set it: a later setting may depend on an
// earlier one on some systems, so the order is kept rather than one canonical order.
SCStreamConfiguration* makeConfiguration(const StreamConfiguration& wanted) {
  SCStreamConfiguration* configuration = [[SCStreamConfiguration alloc] init];
  for (const StreamProperty property : wanted.setOrder) {
    switch (property) {
      case StreamProperty::kCapturesAudio: configuration.capturesAudio = wanted.capturesAudio ? YES : NO; break;
      case StreamProperty::kExcludesCurrentProcessAudio:
        configuration.excludesCurrentProcessAudio = wanted.excludesCurrentProcessAudio ? YES : NO;
        break;
      case StreamProperty::kSampleRate: configuration.sampleRate = wanted.sampleRate; break;
      case StreamProperty::kChannelCount: configuration.channelCount = wanted.channelCount; break;
      case StreamProperty::kWidth: configuration.width = wanted.width; break;
      case StreamProperty::kHeight: configuration.height = wanted.height; break;
      case StreamProperty::kMinimumFrameInterval:
        configuration.minimumFrameInterval =
            CMTimeMake(wanted.minimumFrameInterval.value, wanted.minimumFrameInterval.timescale);
        break;
      case StreamProperty::kQueueDepth: configuration.queueDepth = wanted.queueDepth; break;
    }
  }
  return configuration;
}

class ScreenCaptureStream final : public CaptureStream {
 public:
  ScreenCaptureStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                      StreamDelegate& delegate)
      : delegate_(delegate) {
    bridge_ = [[TapStreamBridge alloc] initWithOwner:this];
    SCDisplay* display = macos::sharedDisplay(filter.display.displayId);
    if (display == nil) return;  // reported by addStreamOutput and startCapture
    SCContentFilter* content = [[SCContentFilter alloc] initWithDisplay:display
                                                  excludingApplications:[NSArray array]
                                                       exceptingWindows:[NSArray array]];
    stream_ = [[SCStream alloc] initWithFilter:content
                                 configuration:makeConfiguration(configuration)
                                      delegate:bridge_];
  }

  bool addStreamOutput(StreamOutput& output, StreamOutputType type, SerialQueue& queue,
                       std::optional<PlatformError>& error) override {
    const std::optional<SCStreamOutputType> systemType = screenCaptureKitType(type);
    if (stream_ == nil || !systemType) {
      error = stream_ == nil ? kDisplayGone : PlatformError{"this system cannot deliver that output"};
      return false;
    }
    outputs_[static_cast<std::size_t>(type)] = &output;  // before the stream can deliver
    NSError* failure = nil;
    if (![stream_ addStreamOutput:bridge_
                             type:*systemType
               sampleHandlerQueue:(__bridge dispatch_queue_t)queue.dispatchQueue()
                            error:&failure]) {
      outputs_[static_cast<std::size_t>(type)] = nullptr;
      if (failure != nil) error = macos::platformErrorOf(failure);
      return false;
    }
    return true;
  }

  void startCapture(std::function<void(std::optional<PlatformError>)> completion) override {
    if (stream_ == nil) return completion(kDisplayGone);
    [stream_ startCaptureWithCompletionHandler:^(NSError* _Nullable error) {
      if (error != nil) return completion(macos::platformErrorOf(error));
      completion(std::nullopt);
    }];
  }

  // From the bridge, on the output's queue.
  void deliver(CMSampleBufferRef buffer, SCStreamOutputType systemType) {
    const std::optional<StreamOutputType> type = programType(systemType);
    if (!type) return;
    StreamOutput* output = outputs_[static_cast<std::size_t>(*type)];
    if (output == nullptr) return;
    const macos::CoreMediaSampleBuffer sample(buffer);
    output->didOutputSampleBuffer(*this, sample, *type);
  }

  // From the bridge, on a ScreenCaptureKit thread.
  void stopped(NSError* error) { delegate_.didStopWithError(*this, macos::platformErrorOf(error)); }

 private:
  // The display the filter names was not in the last shareable content.
  inline static const PlatformError kDisplayGone{"the chosen display is no longer available"};

  StreamDelegate& delegate_;
  TapStreamBridge* bridge_ = nil;
  SCStream* _Nullable stream_ = nil;  // nil when the display was gone
  // By StreamOutputType. Written by addStreamOutput before capture starts, then only read
  // on the output queue: ScreenCaptureKit's start orders the two.
  std::array<StreamOutput*, 3> outputs_{};
};

}  // namespace

@implementation TapStreamBridge {
  ScreenCaptureStream* owner_;
}

- (instancetype)initWithOwner:(ScreenCaptureStream*)owner {
  if ((self = [super init])) owner_ = owner;
  return self;
}

- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type {
  static_cast<void>(stream);
  owner_->deliver(sampleBuffer, type);
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  static_cast<void>(stream);
  owner_->stopped(error);
}

@end

std::shared_ptr<CaptureStream> CaptureStream::make(const ContentFilter& filter,
                                                   const StreamConfiguration& configuration,
                                                   StreamDelegate& delegate) {
  return std::make_shared<ScreenCaptureStream>(filter, configuration, delegate);
}
