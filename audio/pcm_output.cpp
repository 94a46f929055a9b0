#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "audio/pcm_output.h"
#include "platform/audio_converter.h"
#include "protocol/exit_status.h"
#include "protocol/status_lines.h"

namespace {

bool cachedConverterServes(const std::shared_ptr<AudioConverter>& converter,
                           const std::shared_ptr<const AudioFormat>& converterInFormat,
                           const AudioFormat& input) {
  // Only rate and channel count decide: the converter reads each buffer by its own sample
  // type and layout, so a change of those alone needs no new converter (and no READY line).
  return converter && converterInFormat && converterInFormat->sampleRate() == input.sampleRate() &&
         converterInFormat->channelCount() == input.channelCount();
}

// Hands one block of PCM to standard output; returns only once all of it was accepted.
void writePcm(const FileHandle& stdoutHandle, const void* data, std::size_t bytes) {
  const WriteOutcome outcome = stdoutHandle.writeData(data, bytes);
  if (outcome.error == 0) return;
  // Without a reader there is no one to capture for. A write to a closed pipe normally ends
  // us by SIGPIPE; when the host started us with that signal ignored or blocked it only
  // fails, so end the same way by hand rather than go on converting for nobody.
  if (outcome.error == EPIPE) endByBrokenPipe();
  // Any other failure (a full disk, an I/O error, a closed descriptor) will not mend
  // either, and the host must learn why its stream ended. generic_category() gives the
  // system's text for the errno, and unlike strerror() is safe beside other threads.
  failWith(ExitStatus::kStreamStopped, stdoutStoppedLine(std::generic_category().message(outcome.error)));
}

}  // namespace

// The 64 frames of headroom: the converter may release a few frames it held back from
// earlier buffers, and the rounding of the rate ratio must never cost a frame.
std::optional<std::uint32_t> outputCapacityFrames(std::uint32_t inputFrames, double inputRateHz) {
  const double product = static_cast<double>(std::uint64_t{inputFrames} * 16000u);
  const double quotient = product / inputRateHz;
  if (!(quotient > -1.0) || quotient >= 4294967296.0 - 64.0) return std::nullopt;
  return static_cast<std::uint32_t>(quotient) + 64u;
}

void convertAndWrite(IntakeResult& input, std::shared_ptr<AudioConverter>& converter,
                     std::shared_ptr<const AudioFormat>& converterInFormat, const AudioFormat& outFormat,
                     const FileHandle& stdoutHandle) {
  if (!cachedConverterServes(converter, converterInFormat, *input.format)) {
    // The old converter goes without draining: what it held belonged to a stream that ended.
    converter = AudioConverter::make(*input.format, outFormat);
    converterInFormat = input.format;
    elog(readyLine(input.format->sampleRate(), input.format->channelCount()));
  }
  if (!converter) return;

  const std::optional<std::uint32_t> capacity = outputCapacityFrames(input.frames, input.format->sampleRate());
  if (!capacity) return;
  std::unique_ptr<PcmBuffer> output = PcmBuffer::make(outFormat, *capacity);
  if (!output) return;

  // Offer the buffer once and never signal an end: the converter keeps what it cannot use
  // yet for the next buffer, so the stream stays continuous across buffers.
  bool fed = false;
  const PcmBuffer* inputBuffer = input.buffer.get();
  std::optional<PlatformError> error;
  const ConverterOutputStatus status =
      converter->convert(*output, error, [&fed, inputBuffer](std::uint32_t, ConverterInputStatus& inputStatus) -> const PcmBuffer* {
        if (fed) {
          inputStatus = ConverterInputStatus::kNoDataNow;
          return nullptr;
        }
        fed = true;
        inputStatus = ConverterInputStatus::kHaveData;
        return inputBuffer;
      });
  if (status == ConverterOutputStatus::kError) {
    elog(convertErrorLine(error ? &error->localizedDescription : nullptr));
    return;
  }
  std::int16_t* const* samples = output->int16ChannelData();
  if (samples == nullptr || output->frameLength() == 0) return;
  writePcm(stdoutHandle, samples[0], std::size_t{output->frameLength()} * sizeof(std::int16_t));
}
