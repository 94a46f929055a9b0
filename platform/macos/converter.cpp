// The converter on macOS: the program's own, so both platforms produce the same samples
// with the measured quality (docs/converter.md).
#include "platform/audio_converter.h"
#include "platform/resampling_converter.h"

std::shared_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  return makeResamplingConverter(from, to);
}
