// Driving the converter the way the program does: one input buffer offered once per
// convert() call, output sized at frames * 16000 / rate + 64. Every converter the harness
// makes runs on the kernel path chosen for this run of the suite (converter_main.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_converter.h"
#include "platform/audio_format.h"
#include "platform/convert/kernel_path.h"
#include "platform/pcm_buffer.h"

namespace harness {

using Channels = std::vector<std::vector<float>>;  // one vector of samples per channel

// The path under test; the fastest runnable one unless the suite was told otherwise.
void useKernelPath(KernelPath path);
KernelPath kernelPath();
// A fresh converter from `format` to outputFormat() on kernelPath(); null if declined.
std::shared_ptr<AudioConverter> makeConverter(const AudioFormat& format);

const AudioFormat& outputFormat();

// The samples of `channels` from `start`, `frames` long, encoded in `format` (integers by
// rounding v * 2^(bits-1) to nearest and saturating).
std::unique_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, const Channels& channels, std::size_t start,
                                      std::size_t frames);

// Frame counts to cut `total` frames into.
std::vector<std::size_t> oneBuffer(std::size_t total);
std::vector<std::size_t> fixedChunks(std::size_t total, std::size_t chunk);
std::vector<std::size_t> randomChunks(std::size_t total, std::size_t maxChunk, unsigned seed);

// Feeds the chunks in order through `converter`, each in its own convert() call, and
// returns all output frames. Chunk i is encoded in formats[i % formats.size()]. Fails the
// calling test on any status but kInputRanDry.
std::vector<std::int16_t> run(AudioConverter& converter, const std::vector<AudioFormat>& formats,
                              const Channels& channels, const std::vector<std::size_t>& chunks);

// A fresh converter for `format` fed in 480-frame buffers.
std::vector<std::int16_t> convert(const AudioFormat& format, const Channels& channels);

// Mono f32 at `rateHz`: a sine of `amplitude` (full scale 1) at `frequencyHz`, `frames` long.
std::vector<float> sine(double rateHz, double frequencyHz, double amplitude, std::size_t frames);
std::vector<std::int16_t> convertMono(double rateHz, const std::vector<float>& samples);

}  // namespace harness
