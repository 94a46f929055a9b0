// Reading a PCM buffer of any supported layout into mono float samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/convert/converter_kernels.h"
#include "platform/pcm_buffer.h"

// Writes buffer.frameLength() mono samples to `out`, read according to the buffer's own
// format: each sample normalised to [-1, 1) (s16 / 2^15, s24 / 2^23, s32 / 2^31; floats as
// they are), then the channels averaged. A non-finite input sample counts as 0. `out` must
// hold frameLength() floats. Works for every SampleType, interleaved or not. Interleaved f32
// stereo, what every capture delivers, goes through the kernel path's own reader.
void readMono(const PcmBuffer& buffer, float* out, const ConverterKernels& kernels);

// Interleaved f32 stereo to mono for the portable and SSE2 paths: (left + right) * 0.5, a
// non-finite sample counting as 0.
void downmixStereoF32(const std::byte* interleaved, std::size_t frames, float* out);
