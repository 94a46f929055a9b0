// Scripted audio for scenarios: tones cut into sample buffers of any sample type and layout.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sim/sim_script.h"

namespace scenario {

struct ToneSpec {
  double rateHz = 48000;
  std::uint32_t channels = 2;
  double frequencyHz = 1000;
  double amplitude = 0.5;  // of full scale
};

// Frames [first, first + count) of a tone, as doubles, channel-interleaved. Channel c is
// scaled by (1 - 0.25 c) so a downmix that drops or swaps channels shows.
std::vector<double> toneFrames(const ToneSpec& tone, std::int64_t first, std::int64_t count);

// Packs interleaved frames into a buffer of the given sample type and layout.
sim::ScriptedBuffer pcmBuffer(const std::vector<double>& interleaved, double rateHz, std::uint32_t channels,
                              std::uint32_t bitsPerChannel, bool isFloat, bool interleavedLayout);

// `count` consecutive buffers of `framesEach` frames of one continuous f32 interleaved tone.
std::vector<sim::ScriptedBuffer> toneBuffers(const ToneSpec& tone, std::int64_t framesEach, int count);

// A script that starts capture normally and then delivers `buffers`.
sim::Script withBuffers(std::vector<sim::ScriptedBuffer> buffers);

}  // namespace scenario
