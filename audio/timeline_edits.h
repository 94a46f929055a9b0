// The edits the sample clock asks of the audio: cutting frames already covered, silence for
// a span nothing covered, and one output sample repeated or dropped to steer out drift.
// Plain functions over buffers; the capture queue calls them.
#pragma once

#include <cstdint>

#include "platform/pcm_buffer.h"

// Drops the first `frames` frames (all of them when there are fewer), in any layout.
void cutLeadingFrames(PcmBuffer& buffer, std::uint32_t frames);

// Zeros every frame the buffer can hold and declares them valid. Zero bytes are silence in
// every sample type the program reads (float and signed integer).
void fillWithSilence(PcmBuffer& buffer);

// Repeats (`direction` +1) or drops (-1) one sample of mono s16 `samples`, where the signal
// is quietest (the least summed level of a sample and its neighbours), so the step cannot
// be heard; `length` changes by one. False, and nothing changed, when the block is shorter
// than three samples or a repeat has no room left (`length` == `capacity`).
bool slipOneSample(std::int16_t* samples, std::uint32_t& length, std::uint32_t capacity, int direction);
