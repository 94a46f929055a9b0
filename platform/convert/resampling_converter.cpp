// The program's own converter: any supported PCM in, 16 kHz mono s16 out.
//
//   input buffer ──(1) read + normalise──(2) average channels──► mono float store
//     (f32 f64 s16 s24 s32,                                            │
//      interleaved or planar)                                          ▼
//   16 kHz s16 ◄──(5) round + saturate──(4) dot product with one phase──(3) low-pass
//                                          of the prototype               polyphase taps
//
// 1. Each buffer is read by its own format: integers scaled to [-1, 1), floats taken as
//    they are, non-finite samples as 0 (sample_reader.cpp).
// 2. The channels are averaged into one, in float, before any filtering, so the filter
//    runs once per frame rather than once per channel.
// 3. The low-pass comes from one of two prototypes (filter_prototypes.h): from 16 kHz up,
//    pass band to 7 kHz and stop band from 8.5 kHz; below 16 kHz, pass band to 0.42 and
//    stop band from 0.58 of the input rate. The phases an input rate needs are tabled once
//    when the converter is made (polyphase_resampler.cpp).
// 4. Each output frame is one dot product of float taps with the newest input frames; the
//    input, the phase and the history carry over between convert() calls, so the output
//    never depends on how the input was cut. The delay is constant: half the filter span.
//    (a) the position advances in integers, a group of outputs at a time, and names
//    each group's tap table and window;
//    (b) a kernel (converter_kernels.h: portable, SSE2, or AVX2+FMA picked at run time)
//    computes a group's outputs as SIMD lanes.
// 5. One rounding to s16 at the end, by the rule in pcm_rounding.h, over a block at once.
//
// Steps 1 and 2 are one pass for interleaved f32 stereo, what every capture delivers.
//
// Input is pulled only when the store cannot make the next output frame, so what is held
// back is at most one input buffer plus the filter history. End of stream flushes nothing:
// frames whose filter window is still incomplete stay in the store, and a later convert()
// carries on as if the end had not been reported.
#include "platform/resampling_converter.h"

#include <cstdio>
#include <new>
#include <string>

#include "platform/convert/converter_paths.h"
#include "platform/convert/polyphase_resampler.h"
#include "platform/convert/sample_reader.h"

namespace {

constexpr double kOutputRateHz = 16000.0;
constexpr std::uint32_t kMaxInputChannels = 8;

bool isOutputFormat(const AudioFormat& format) {
  return format.sampleRate() == kOutputRateHz && format.channelCount() == 1 &&
         format.sampleType() == SampleType::kInt16;
}

std::string describe(double rateHz, std::uint32_t channels) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g Hz, %u channel%s", rateHz, channels, channels == 1 ? "" : "s");
  return text;
}

class ResamplingConverter final : public AudioConverter {
 public:
  ResamplingConverter(double rateHz, std::uint32_t channels, const ConverterKernels& kernels,
                      std::unique_ptr<PolyphaseResampler> resampler)
      : rateHz_(rateHz), channels_(channels), kernels_(kernels), resampler_(std::move(resampler)) {}

  ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                const ConverterInputBlock& input) override {
    std::int16_t* const* channelData = output.int16ChannelData();
    if (!isOutputFormat(output.format()) || channelData == nullptr) {
      return fail(output, 0, error, "output buffer is not 16000 Hz mono s16");
    }
    const std::size_t capacity = output.frameCapacity();
    std::size_t produced = 0;
    for (;;) {
      produced += resampler_->produce(channelData[0] + produced, capacity - produced);
      if (produced == capacity) return finish(output, produced, ConverterOutputStatus::kHaveData);
      ConverterInputStatus status = ConverterInputStatus::kNoDataNow;
      const std::uint32_t wanted = resampler_->inputFramesFor(capacity - produced);
      const PcmBuffer* buffer = input(wanted, status);
      if (status == ConverterInputStatus::kEndOfStream) {
        return finish(output, produced, ConverterOutputStatus::kEndOfStream);
      }
      if (status != ConverterInputStatus::kHaveData) {
        return finish(output, produced, ConverterOutputStatus::kInputRanDry);
      }
      if (buffer == nullptr) return fail(output, produced, error, "input block reported data but gave no buffer");
      if (!accepts(buffer->format())) {
        return fail(output, produced, error,
                    "input buffer is " + describe(buffer->format().sampleRate(), buffer->format().channelCount()) +
                        "; this converter was made for " + describe(rateHz_, channels_));
      }
      // Steps 1 and 2, straight into the resampler's store.
      float* space = resampler_->inputSpace(buffer->frameLength());
      if (space == nullptr) return fail(output, produced, error, "no memory to hold the input buffer");
      readMono(*buffer, space, kernels_);
      resampler_->commitInput(buffer->frameLength());
    }
  }

 private:
  // Sample type and layout may differ from the format the converter was made for: the
  // buffer is read by its own format. Rate and channel count fix the filter and the mix.
  bool accepts(const AudioFormat& format) const {
    return format.sampleRate() == rateHz_ && format.channelCount() == channels_;
  }

  static ConverterOutputStatus finish(PcmBuffer& output, std::size_t produced, ConverterOutputStatus status) {
    output.setFrameLength(static_cast<std::uint32_t>(produced));
    return status;
  }

  // The frames already made stay in the output; the caller decides whether to use them.
  static ConverterOutputStatus fail(PcmBuffer& output, std::size_t produced, std::optional<PlatformError>& error,
                                    std::string description) {
    error = PlatformError{std::move(description)};
    return finish(output, produced, ConverterOutputStatus::kError);
  }

  double rateHz_;
  std::uint32_t channels_;
  const ConverterKernels& kernels_;  // the path the resampler runs on
  std::unique_ptr<PolyphaseResampler> resampler_;
};

}  // namespace

std::shared_ptr<AudioConverter> makeResamplingConverter(const AudioFormat& from, const AudioFormat& to) {
  return makeResamplingConverterOn(fastestKernelPath(), from, to);
}

std::shared_ptr<AudioConverter> makeResamplingConverterOn(KernelPath path, const AudioFormat& from,
                                                          const AudioFormat& to) {
  if (!isOutputFormat(to) || !to.isInterleaved()) return nullptr;
  if (from.channelCount() < 1 || from.channelCount() > kMaxInputChannels) return nullptr;
  // The resampler refuses rates outside 8..384 kHz, NaN and infinities included. Tables
  // are a few hundred kilobytes at most; failing to get them is a refusal, not a crash.
  try {
    std::unique_ptr<PolyphaseResampler> resampler = PolyphaseResampler::make(from.sampleRate(), path);
    if (!resampler) return nullptr;
    return std::make_shared<ResamplingConverter>(from.sampleRate(), from.channelCount(), kernelsFor(path),
                                                 std::move(resampler));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
