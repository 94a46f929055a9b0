/*
 * Builds immutable PCM formats from a common-format constant or a stream description, and turns a
 * format back into a description. Both factories map their input to a sample type, then check the
 * channel count, and return null if either step fails; the description route also checks the byte
 * counts. Every size is derived from the free bytesPerSample(), so reading and writing a
 * description agree.
 */
#include "platform/audio_format.h"

#include <optional>

#include "platform/block_cache.h"

namespace {

std::optional<SampleType> sampleTypeOf(CommonFormat format) {
  switch (format) {
    case CommonFormat::kFloat32: return SampleType::kFloat32;
    case CommonFormat::kFloat64: return SampleType::kFloat64;
    case CommonFormat::kInt16: return SampleType::kInt16;
    case CommonFormat::kInt32: return SampleType::kInt32;
  }
  // Reached only by a value cast into the enum that matches none of its constants; fromCommon()
  // then returns null.
  return std::nullopt;
}

// Only packed native-endian (little-endian) PCM has a memory layout we can address.
std::optional<SampleType> sampleTypeOf(const StreamDescription& d) {
  if (d.mFormatID != kLinearPcmFormatId) return std::nullopt;
  if ((d.mFormatFlags & kFormatFlagIsBigEndian) != 0) return std::nullopt;
  const bool isFloat = (d.mFormatFlags & kFormatFlagIsFloat) != 0;
  const bool isSigned = (d.mFormatFlags & kFormatFlagIsSignedInteger) != 0;
  // Exactly one flag must be set. Both contradict each other, and neither would mean unsigned
  // integers, which SampleType cannot express.
  if (isFloat == isSigned) return std::nullopt;
  if (isFloat) {
    if (d.mBitsPerChannel == 32) return SampleType::kFloat32;
    if (d.mBitsPerChannel == 64) return SampleType::kFloat64;
    return std::nullopt;
  }
  switch (d.mBitsPerChannel) {
    case 16: return SampleType::kInt16;
    case 24: return SampleType::kInt24;
    case 32: return SampleType::kInt32;
    default: return std::nullopt;
  }
}

// Intake makes a format for every buffer it takes in: from the block cache, not the heap.
std::shared_ptr<const AudioFormat> shared(const AudioFormat& format) {
  return std::allocate_shared<const AudioFormat>(block_cache::Allocator<AudioFormat>(), format);
}

// The upper bound also keeps the frame size small: at most 8 bytes * 64 channels = 512, so the
// 32-bit products below cannot overflow.
bool channelCountIsSane(std::uint32_t channels) {
  return channels >= 1 && channels <= kMaxFormatChannels;
}

}  // namespace

std::uint32_t bytesPerSample(SampleType type) {
  switch (type) {
    case SampleType::kFloat32: return 4;
    case SampleType::kFloat64: return 8;
    case SampleType::kInt16: return 2;
    case SampleType::kInt24: return 3;
    case SampleType::kInt32: return 4;
  }
  return 0;
}

// Checks nothing itself; the channel limits are enforced by the two factories.
AudioFormat::AudioFormat(SampleType type, double sampleRateHz, std::uint32_t channels,
                         bool interleaved)
    : type_(type), sampleRateHz_(sampleRateHz), channels_(channels), interleaved_(interleaved) {}

std::shared_ptr<const AudioFormat> AudioFormat::fromCommon(CommonFormat format, double sampleRateHz,
                                                           std::uint32_t channels, bool interleaved) {
  const std::optional<SampleType> type = sampleTypeOf(format);
  if (!type || !channelCountIsSane(channels)) return nullptr;
  return shared(AudioFormat(*type, sampleRateHz, channels, interleaved));
}

std::shared_ptr<const AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& d) {
  const std::optional<SampleType> type = sampleTypeOf(d);
  if (!type || !channelCountIsSane(d.mChannelsPerFrame)) return nullptr;
  const bool interleaved = (d.mFormatFlags & kFormatFlagIsNonInterleaved) == 0;
  // The :: is needed because the member of the same name, which takes no argument, hides the free
  // function here.
  const std::uint32_t sampleBytes = ::bytesPerSample(*type);
  // Without interleaving the byte counts describe one channel's buffer: stereo f32 gives 4 bytes,
  // against 8 when interleaved.
  const std::uint32_t frameBytes = interleaved ? sampleBytes * d.mChannelsPerFrame : sampleBytes;
  // This also refuses padded samples: interleaved stereo s24 must have 3 * 2 = 6 bytes per frame,
  // so 24 bits held in 4-byte slots (8 per frame) yield null.
  if (d.mBytesPerFrame != frameBytes) return nullptr;
  if (d.mFramesPerPacket != 1 || d.mBytesPerPacket != frameBytes) return nullptr;
  return shared(AudioFormat(*type, d.mSampleRate, d.mChannelsPerFrame, interleaved));
}

std::uint32_t AudioFormat::bytesPerSample() const { return ::bytesPerSample(type_); }

std::uint32_t AudioFormat::bytesPerFrameInBuffer() const {
  return bytesPerSample() * channelsPerBuffer();
}

StreamDescription AudioFormat::streamDescription() const {
  StreamDescription d;
  d.mSampleRate = sampleRateHz_;
  d.mFormatID = kLinearPcmFormatId;
  const bool isFloat = type_ == SampleType::kFloat32 || type_ == SampleType::kFloat64;
  // Interleaving has no flag of its own; it is shown by leaving the non-interleaved flag clear, as
  // fromStreamDescription() reads it.
  d.mFormatFlags = (isFloat ? kFormatFlagIsFloat : kFormatFlagIsSignedInteger) | kFormatFlagIsPacked |
                   (interleaved_ ? 0u : kFormatFlagIsNonInterleaved);
  d.mBytesPerFrame = bytesPerFrameInBuffer();
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = channels_;
  d.mBitsPerChannel = bytesPerSample() * 8;
  return d;
}
