// The converter on Linux: the program's own, since the sound server is always asked for
// its native float stereo and never for our output format (see docs/linux-backend.md).
#include "platform/audio_converter.h"
#include "platform/resampling_converter.h"

std::shared_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  return makeResamplingConverter(from, to);
}
