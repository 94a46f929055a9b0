// Measures the converter as shipped (its fastest kernel path, int16 output, 10 ms buffers of
// 48 or 44.1 kHz stereo float): the level of a tone at each frequency up to 8 kHz, and the
// level of the alias that each tone from 8.5 kHz up to the input's Nyquist leaves below
// 8 kHz. Prints one CSV row per tone: rate, frequency, kind (pass or alias), dB.
//
// An alias 100 dB down is a tenth of one output step, which plain rounding would turn into
// silence. So every stop-band tone is played under a steady in-band tone that keeps the
// rounding busy: the rounding error then spreads as noise, and a two-second least-squares
// fit finds the alias some 40 dB below the step size.
// Run: build/bench/converter_response > response.csv (scripts/plot-converter-response.sh)
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "platform/audio_converter.h"
#include "platform/resampling_converter.h"
#include "signal_measure.h"

namespace {

constexpr double kOutputRate = 16000.0;
constexpr double kSeconds = 2.5;
constexpr double kSettleSeconds = 0.5;
constexpr double kMaskHz = 1234.5;      // the in-band tone under each stop-band tone
constexpr double kMaskAmplitude = 0.25;
constexpr double kToneAmplitude = 0.5;  // -6 dBFS: with the mask, never clipped

// `left` on both channels at `rate`, through a fresh converter in 10 ms buffers.
std::vector<double> convertStereo(double rate, const std::vector<float>& left) {
  const auto in = AudioFormat::fromCommon(CommonFormat::kFloat32, rate, 2, true);
  const auto out = AudioFormat::fromCommon(CommonFormat::kInt16, kOutputRate, 1, true);
  std::shared_ptr<AudioConverter> converter = makeResamplingConverter(*in, *out);
  const auto chunk = static_cast<std::size_t>(rate / 100);
  std::vector<std::int16_t> samples;
  for (std::size_t start = 0; start < left.size(); start += chunk) {
    const std::size_t frames = std::min(chunk, left.size() - start);
    std::unique_ptr<PcmBuffer> input = PcmBuffer::make(*in, static_cast<std::uint32_t>(frames));
    input->setFrameLength(static_cast<std::uint32_t>(frames));
    auto* interleaved = static_cast<float*>(input->mutableAudioBufferList().buffers[0].data);
    for (std::size_t i = 0; i < frames; ++i) interleaved[2 * i] = interleaved[2 * i + 1] = left[start + i];
    std::unique_ptr<PcmBuffer> output = PcmBuffer::make(*out, static_cast<std::uint32_t>(frames) + 64);
    bool fed = false;
    std::optional<PlatformError> error;
    converter->convert(*output, error, [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
      status = fed ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
      return std::exchange(fed, true) ? nullptr : input.get();
    });
    const std::int16_t* produced = output->int16ChannelData()[0];
    samples.insert(samples.end(), produced, produced + output->frameLength());
  }
  std::vector<double> settled;
  for (std::size_t n = static_cast<std::size_t>(kSettleSeconds * kOutputRate); n < samples.size(); ++n) {
    settled.push_back(samples[n]);
  }
  return settled;
}

std::vector<float> tones(double rate, const std::vector<std::pair<double, double>>& frequencyAndAmplitude) {
  std::vector<float> out(static_cast<std::size_t>(rate * kSeconds));
  for (std::size_t n = 0; n < out.size(); ++n) {
    double value = 0;
    for (const auto& [f, a] : frequencyAndAmplitude) value += a * std::sin(2 * std::numbers::pi * f * double(n) / rate);
    out[n] = static_cast<float>(value);
  }
  return out;
}

// Where a tone above 8 kHz lands after 16 kHz sampling.
double aliasOf(double f) { return std::abs(f - kOutputRate * std::round(f / kOutputRate)); }

}  // namespace

int main() {
  std::printf("rate_hz,frequency_hz,kind,db\n");
  for (double rate : {48000.0, 44100.0}) {
    for (double f = 50; f < 7990; f += 50) {
      const auto y = convertStereo(rate, tones(rate, {{f, kToneAmplitude}}));
      const double amplitude = measure::fitSines(y, kOutputRate, {f})[0].amplitude;
      std::printf("%.1f,%.1f,pass,%.5f\n", rate, f, 20 * std::log10(amplitude / (kToneAmplitude * measure::kFullScale)));
    }
    for (double f = 8500; f < rate / 2; f += 50) {
      const double alias = aliasOf(f);
      // A tone whose alias falls on the mask or on 0 Hz cannot be told apart from them.
      if (std::abs(alias - kMaskHz) < 20 || alias < 20) continue;
      const auto y = convertStereo(rate, tones(rate, {{f, kToneAmplitude}, {kMaskHz, kMaskAmplitude}}));
      const double amplitude = measure::fitSines(y, kOutputRate, {alias, kMaskHz})[0].amplitude;
      std::printf("%.1f,%.1f,alias,%.2f\n", rate, f, 20 * std::log10(amplitude / (kToneAmplitude * measure::kFullScale)));
    }
  }
  return 0;
}
