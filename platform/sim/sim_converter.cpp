// The converter seam of the scripted platform: the real converter, or one that declines or
// fails as the script says.
#include "platform/audio_converter.h"
#include "platform/resampling_converter.h"
#include "platform/sim/sim_state.h"
#include "protocol/status_lines.h"

namespace {

class FailingConverter final : public AudioConverter {
 public:
  explicit FailingConverter(std::optional<PlatformError> error) : error_(std::move(error)) {}
  ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                const ConverterInputBlock& input) override {
    ConverterInputStatus status = ConverterInputStatus::kNoDataNow;
    input(output.frameCapacity(), status);  // takes the input, as a real failure would
    output.setFrameLength(0);
    error = error_;
    return ConverterOutputStatus::kError;
  }

 private:
  std::optional<PlatformError> error_;
};

const char* sampleTypeName(SampleType type) {
  switch (type) {
    case SampleType::kFloat32: return "f32";
    case SampleType::kFloat64: return "f64";
    case SampleType::kInt16: return "s16";
    case SampleType::kInt24: return "s24";
    case SampleType::kInt32: return "s32";
  }
  return "?";
}

}  // namespace

std::shared_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  sim::record("converter-requested in=" + formatRate(from.sampleRate()) + "/" + std::to_string(from.channelCount()) +
              "/" + sampleTypeName(from.sampleType()) + "/" + (from.isInterleaved() ? "i" : "n"));
  switch (sim::script().converter) {
    case sim::ConverterAnswer::kReal: return makeResamplingConverter(from, to);
    case sim::ConverterAnswer::kDeclines: return nullptr;
    case sim::ConverterAnswer::kFailsWithError:
      return std::make_shared<FailingConverter>(PlatformError{sim::script().converterError});
    case sim::ConverterAnswer::kFailsWithoutError: return std::make_shared<FailingConverter>(std::nullopt);
  }
  return nullptr;
}
