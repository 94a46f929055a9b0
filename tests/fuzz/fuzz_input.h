// Turns a fuzzer's bytes into what a capture stream could hand the program: a kernel path,
// then a sequence of sample buffers, each with a stream description (coherent or raw), flags
// the platform sets (ready, has a format description, output type), a claimed frame count
// and sample bytes. Every field may be anything a server or platform could send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/stream_description.h"

namespace fuzz {

struct BufferRecord {
  bool audio = true;                 // the output type: audio, or the screen
  bool ready = true;
  bool hasFormatDescription = true;
  std::optional<StreamDescription> description;
  std::int64_t claimedFrames = 0;    // what numSamples() answers
  std::vector<std::byte> payload;    // what the copy can read, laid out as the description says
  // When its first frame was captured, in milliseconds after capture started; empty: no time.
  std::optional<std::int16_t> capturedAtMilliseconds;
};

struct FuzzCase {
  std::uint8_t kernelPathChoice = 0;
  std::vector<BufferRecord> buffers;
};

// Never fails: short input ends the sequence.
FuzzCase decode(const std::uint8_t* data, std::size_t size);

// The inverse for the fields a seed sets, so the seed corpus is written in the same
// language the fuzzer reads. Buffers encoded this way decode to themselves.
std::vector<std::uint8_t> encode(const FuzzCase& fuzzCase);

}  // namespace fuzz
