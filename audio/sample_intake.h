// Intake of one audio sample buffer: decide whether it is usable, work out its input
// format and copy its frames into a fresh PCM buffer. Runs on the capture queue; keeps no
// state between buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"
#include "platform/sample_buffer.h"

struct IntakeResult {
  std::shared_ptr<const AudioFormat> format;  // the buffer's input format
  std::unique_ptr<PcmBuffer> buffer;          // holds all `frames` frames in `format`
  std::uint32_t frames = 0;                   // never 0
};

// Empty when the buffer is dropped. Writes "copy pcm err <status>" when only the copy fails.
std::optional<IntakeResult> takeInSampleBuffer(const SampleBuffer& sampleBuffer);

// The input format for a stream description: its own layout when the platform can lay it
// out, otherwise 32-bit float at its rate and channel count (1 when it names none), with
// the interleaving its flags say. Empty when neither can be made.
std::shared_ptr<const AudioFormat> inputFormatFor(const StreamDescription& description);
