// The program's own converter: channel downmix, band-limited sample-rate conversion and
// sample-type conversion to 16 kHz mono s16. Backends hand it out from AudioConverter::make.
#pragma once

#include <memory>

#include "platform/audio_converter.h"

// Empty (none) when either side is outside what the converter serves.
std::shared_ptr<AudioConverter> makeResamplingConverter(const AudioFormat& from, const AudioFormat& to);
