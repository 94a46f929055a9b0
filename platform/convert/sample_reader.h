// Reading a PCM buffer of any supported layout into mono float samples.
#pragma once

#include <cstdint>

#include "platform/pcm_buffer.h"

// Writes buffer.frameLength() mono samples to `out`, read according to the buffer's own
// format: each sample normalised to [-1, 1) (s16 / 2^15, s24 / 2^23, s32 / 2^31; floats as
// they are), then the channels averaged. A non-finite input sample counts as 0. `out` must
// hold frameLength() floats. Works for every SampleType, interleaved or not.
void readMono(const PcmBuffer& buffer, float* out);
