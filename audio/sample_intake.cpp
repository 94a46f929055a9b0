#include "audio/sample_intake.h"

#include "protocol/status_lines.h"

std::shared_ptr<const AudioFormat> inputFormatFor(const StreamDescription& description) {
  if (auto format = AudioFormat::fromStreamDescription(description)) return format;
  // Capture streams deliver float; a description we cannot read is most likely float with
  // a field we do not understand, so fall back to it rather than lose the audio.
  const std::uint32_t channels = description.mChannelsPerFrame == 0 ? 1 : description.mChannelsPerFrame;
  const bool interleaved = (description.mFormatFlags & kFormatFlagIsNonInterleaved) == 0;
  return AudioFormat::fromCommon(CommonFormat::kFloat32, description.mSampleRate, channels, interleaved);
}

std::optional<IntakeResult> takeInSampleBuffer(const SampleBuffer& sampleBuffer) {
  if (!sampleBuffer.isDataReady()) return std::nullopt;
  const FormatDescription* formatDescription = sampleBuffer.formatDescription();
  if (formatDescription == nullptr) return std::nullopt;
  if (!formatDescription->streamDescription()) return std::nullopt;
  const StreamDescription description = *formatDescription->streamDescription();

  std::shared_ptr<const AudioFormat> format = inputFormatFor(description);
  if (!format) return std::nullopt;

  // The count is held as 32 bits; a count that does not fit (or is negative) cannot be
  // copied in one call, so such a buffer is dropped rather than cut short.
  const std::int64_t count = sampleBuffer.numSamples();
  if (count <= 0 || count > INT32_MAX) return std::nullopt;
  const auto frames = static_cast<std::uint32_t>(count);

  std::unique_ptr<PcmBuffer> buffer = PcmBuffer::make(*format, frames);
  if (!buffer) return std::nullopt;
  buffer->setFrameLength(frames);
  const std::int32_t status =
      sampleBuffer.copyPcmInto(0, static_cast<std::int32_t>(frames), buffer->mutableAudioBufferList());
  if (status != 0) {
    elog(copyPcmErrorLine(status));
    return std::nullopt;
  }
  return IntakeResult{std::move(format), std::move(buffer), frames};
}
