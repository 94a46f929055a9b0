// The audio converter: turns PCM of one format into PCM of another, streaming.
//
// A converter is used from one thread at a time (the caller's); it keeps its state (input
// it has not yet used, filter history) from one convert() call to the next, so a stream cut
// into buffers converts the same as if it came in one piece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"
#include "platform/platform_error.h"

enum class ConverterOutputStatus : int { kHaveData = 0, kInputRanDry = 1, kEndOfStream = 2, kError = 3 };
enum class ConverterInputStatus : int { kHaveData = 0, kNoDataNow = 1, kEndOfStream = 2 };

// Called synchronously inside convert(), zero or more times, with the number of packets
// (frames) the converter would like. Returns a buffer and sets kHaveData, or returns null
// and sets kNoDataNow or kEndOfStream. The returned buffer must stay valid until convert()
// returns; the converter reads it according to the buffer's own format.
using ConverterInputBlock =
    std::function<const PcmBuffer*(std::uint32_t packetCount, ConverterInputStatus& status)>;

class AudioConverter {
 public:
  virtual ~AudioConverter() = default;

  // Empty (none) when this platform cannot convert between the two formats.
  // Which converter comes back is the backend's choice.
  static std::shared_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);

  // Converts as much as it can into `output` (up to its capacity), sets the output's frame
  // length to the frames produced, and says why it stopped. With kError, `error` may hold
  // an error object or stay empty; with other statuses it is left as it was.
  virtual ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                        const ConverterInputBlock& input) = 0;
};
