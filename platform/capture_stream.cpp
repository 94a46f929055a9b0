// The backend-free parts of the capture-stream vocabulary.
#include "platform/capture_stream.h"

// Fills in the value types a caller prepares before making a stream. The filter moves its
// arguments into its fields; each configuration setter stores its value, then appends its property
// to setOrder through noteSet(). Setting a property twice therefore leaves two entries there but
// only the later value.
ContentFilter::ContentFilter(Display chosenDisplay, std::vector<std::string> excludingApplications,
                             std::vector<std::string> exceptingWindows)
    : display(std::move(chosenDisplay)),
      excludedApplications(std::move(excludingApplications)),
      exceptedWindows(std::move(exceptingWindows)) {}

// Assigning the public field directly would change the value without recording it in setOrder.
void StreamConfiguration::setCapturesAudio(bool value) {
  capturesAudio = value;
  noteSet(StreamProperty::kCapturesAudio);
}
void StreamConfiguration::setExcludesCurrentProcessAudio(bool value) {
  excludesCurrentProcessAudio = value;
  noteSet(StreamProperty::kExcludesCurrentProcessAudio);
}
// Setting 48000, already the default, still adds an entry.
void StreamConfiguration::setSampleRate(std::int32_t hz) {
  sampleRate = hz;
  noteSet(StreamProperty::kSampleRate);
}
void StreamConfiguration::setChannelCount(std::int32_t channels) {
  channelCount = channels;
  noteSet(StreamProperty::kChannelCount);
}
void StreamConfiguration::setWidth(std::uint32_t pixels) {
  width = pixels;
  noteSet(StreamProperty::kWidth);
}
void StreamConfiguration::setHeight(std::uint32_t pixels) {
  height = pixels;
  noteSet(StreamProperty::kHeight);
}
void StreamConfiguration::setMinimumFrameInterval(MediaTime interval) {
  minimumFrameInterval = interval;
  noteSet(StreamProperty::kMinimumFrameInterval);
}
void StreamConfiguration::setQueueDepth(std::int32_t frames) {
  queueDepth = frames;
  noteSet(StreamProperty::kQueueDepth);
}
