#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "audio/pcm_output.h"
#include "audio/timeline_edits.h"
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

// Silence written straight to the output, in pieces of a bounded size.
void writeSilence(const FileHandle& stdoutHandle, std::uint64_t samples, WrittenSamples& written) {
  static constexpr std::int16_t kZeros[1600] = {};  // 100 ms
  written.silence += samples;
  while (samples > 0) {
    const std::uint64_t piece = std::min<std::uint64_t>(samples, std::size(kZeros));
    writePcm(stdoutHandle, kZeros, piece * sizeof(std::int16_t));
    samples -= piece;
  }
}

// Offers `input` to the converter once and hands what comes out to `afterConversion`,
// which may edit it, then writes it and counts it in `written`. False when the converter
// failed (the line is written).
template <typename Edit>
bool convertOnce(AudioConverter& converter, const PcmBuffer& input, const AudioFormat& outFormat,
                 OutputTimeline& timeline, const FileHandle& stdoutHandle, std::uint64_t& written,
                 Edit&& afterConversion) {
  const double rateHz = input.format().sampleRate();
  const std::optional<std::uint32_t> capacity = outputCapacityFrames(input.frameLength(), rateHz);
  if (!capacity) return true;
  std::unique_ptr<PcmBuffer> output = PcmBuffer::make(outFormat, *capacity);
  if (!output) return true;

  // Offer the buffer once and never signal an end: the converter keeps what it cannot use
  // yet for the next buffer, so the stream stays continuous across buffers.
  bool fed = false;
  std::optional<PlatformError> error;
  const ConverterOutputStatus status =
      converter.convert(*output, error, [&fed, &input](std::uint32_t, ConverterInputStatus& inputStatus) -> const PcmBuffer* {
        if (fed) {
          inputStatus = ConverterInputStatus::kNoDataNow;
          return nullptr;
        }
        fed = true;
        inputStatus = ConverterInputStatus::kHaveData;
        return &input;
      });
  if (status == ConverterOutputStatus::kError) {
    elog(convertErrorLine(error ? &error->localizedDescription : nullptr));
    return false;
  }
  if (fed) timeline.converterOwedSamples += input.frameLength() * (SampleClock::kOutputRateHz / rateHz);
  std::int16_t* const* samples = output->int16ChannelData();
  if (samples == nullptr) return true;
  std::uint32_t length = output->frameLength();
  timeline.converterOwedSamples -= length;
  afterConversion(samples[0], length, output->frameCapacity());
  if (length > 0) writePcm(stdoutHandle, samples[0], std::size_t{length} * sizeof(std::int16_t));
  written += length;
  return true;
}

// Silence before a buffer, as frames of its own input format. Enough of it goes through
// the converter to carry the audio before it out of the filter; the rest, which the
// converter would only turn into zeros, is written as zeros at once (a long gap then
// costs no conversion, within half an output sample of rounding).
void putSilenceBefore(std::uint64_t frames, AudioConverter& converter, const AudioFormat& inputFormat,
                      const AudioFormat& outFormat, OutputTimeline& timeline, const FileHandle& stdoutHandle,
                      WrittenSamples& written) {
  const double rateHz = inputFormat.sampleRate();
  const auto pieceFrames = static_cast<std::uint32_t>(std::max(1.0, rateHz / 50.0));  // 20 ms
  const auto throughConverter = std::min<std::uint64_t>(frames, 5u * pieceFrames);   // 100 ms
  std::unique_ptr<PcmBuffer> silence = PcmBuffer::make(inputFormat, pieceFrames);
  if (!silence) return;
  std::uint64_t left = throughConverter;
  while (left > 0) {
    fillWithSilence(*silence);
    silence->setFrameLength(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, pieceFrames)));
    left -= silence->frameLength();
    if (!convertOnce(converter, *silence, outFormat, timeline, stdoutHandle, written.silence,
                     [](auto*, auto&, auto) {})) {
      return;
    }
  }
  const double rest = static_cast<double>(frames - throughConverter) * (SampleClock::kOutputRateHz / rateHz);
  writeSilence(stdoutHandle, static_cast<std::uint64_t>(std::llround(rest)), written);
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

WrittenSamples convertAndWrite(IntakeResult& input, const CaptureMoment& when, OutputTimeline& timeline,
                               std::shared_ptr<AudioConverter>& converter,
                               std::shared_ptr<const AudioFormat>& converterInFormat, const AudioFormat& outFormat,
                               const FileHandle& stdoutHandle) {
  WrittenSamples written;
  const SampleClock::Placement placement =
      timeline.clock.place(when.origin, when.now, when.firstFrame, input.frames, input.format->sampleRate());
  if (!cachedConverterServes(converter, converterInFormat, *input.format)) {
    // The old converter goes without draining: what it held belonged to a stream that ended.
    // Its place on the timeline does not go with it.
    if (converter && timeline.converterOwedSamples >= 0.5) {
      writeSilence(stdoutHandle, static_cast<std::uint64_t>(std::llround(timeline.converterOwedSamples)), written);
    }
    timeline.converterOwedSamples = 0.0;
    converter = AudioConverter::make(*input.format, outFormat);
    converterInFormat = input.format;
    elog(readyLine(input.format->sampleRate(), input.format->channelCount()));
  }
  if (!converter) return written;

  if (placement.silenceFrames > 0) {
    putSilenceBefore(placement.silenceFrames, *converter, *input.format, outFormat, timeline, stdoutHandle, written);
  }
  cutLeadingFrames(*input.buffer, placement.framesToCut);
  if (input.buffer->frameLength() == 0) return written;

  const int slip = timeline.clock.slipWanted();
  convertOnce(*converter, *input.buffer, outFormat, timeline, stdoutHandle, written.audio,
              [&timeline, slip](std::int16_t* samples, std::uint32_t& length, std::uint32_t capacity) {
                if (slip != 0 && slipOneSample(samples, length, capacity, slip)) timeline.clock.slipped(slip);
              });
  return written;
}
