#include "platform/resampling_converter.h"

std::shared_ptr<AudioConverter> makeResamplingConverter(const AudioFormat&, const AudioFormat&) {
  return nullptr;
}
