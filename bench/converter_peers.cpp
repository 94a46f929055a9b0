/*
 * Puts four kinds of resampler behind Contender::push(). Ours hands interleaved stereo to the
 * converter, while the others mix to mono first and then filter or pick frames. Each object
 * carries its stream state from one push to the next, so a signal must arrive in order and without
 * gaps, and an unrelated signal needs a fresh object.
 */
#include "converter_peers.h"

#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/convert/converter_paths.h"

namespace {

const AudioFormat kOutFormat(SampleType::kInt16, 16000, 1, true);

class Ours final : public Contender {
 public:
  Ours(double rateHz, KernelPath path)
      : in_(SampleType::kFloat32, rateHz, 2, true), path_(path), converter_(makeResamplingConverterOn(path, in_, kOutFormat)) {}
  std::string name() const override { return std::string("ours ") + kernelPathName(path_); }
  void push(const float* stereo, std::uint32_t frames, std::vector<std::int16_t>& out) override {
    const auto input = PcmBuffer::make(in_, frames);
    input->setFrameLength(frames);
    std::memcpy(input->mutableAudioBufferList().buffers[0].data, stereo, frames * 2 * sizeof(float));
    // Rounds down, then adds 64 frames of headroom: 480 frames at 48000 Hz give 160 + 64 = 224.
    const auto capacity = static_cast<std::uint32_t>(frames * 16000.0 / in_.sampleRate()) + 64;
    const auto output = PcmBuffer::make(kOutFormat, capacity);
    bool fed = false;
    std::optional<PlatformError> error;
    converter_->convert(*output, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
      // The first request gets the whole buffer and later ones get kNoDataNow, which marks a pause
      // rather than the end of the stream, so the next push() continues the same signal.
      s = fed ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
      const PcmBuffer* given = fed ? nullptr : input.get();
      fed = true;
      return given;
    });
    const std::int16_t* samples = output->int16ChannelData()[0];
    out.insert(out.end(), samples, samples + output->frameLength());
  }

 private:
  // Must stay declared before converter_: members are initialised in declaration order, and
  // converter_ is built from in_.
  AudioFormat in_;
  KernelPath path_;
  std::shared_ptr<AudioConverter> converter_;
};

// The peers filter one channel; the mix to mono is ours, the same for both.
void mixToMono(const float* stereo, std::uint32_t frames, std::vector<float>& mono) {
  mono.resize(frames);
  // Averaging keeps two full-scale channels at 1.0; a plain sum would reach 2.0 and clip.
  for (std::uint32_t i = 0; i < frames; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
}

class SoxrHq final : public Contender {
 public:
  explicit SoxrHq(double rateHz) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    soxr_io_spec_t ioNoDither = io;
    ioNoDither.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread, so soxr gets no parallel help that the others lack.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(rateHz, 16000, 1, &error, &ioNoDither, &quality, &runtime);
    // Room for 4096 output frames per push, or 256 ms at 16 kHz; a 10 ms push yields about 160.
    scratch_.resize(4096);
  }
  ~SoxrHq() override { soxr_delete(soxr_); }
  std::string name() const override { return "soxr HQ"; }
  void push(const float* stereo, std::uint32_t frames, std::vector<std::int16_t>& out) override {
    mixToMono(stereo, frames, mono_);
    std::size_t used = 0, made = 0;
    soxr_process(soxr_, mono_.data(), frames, &used, scratch_.data(), scratch_.size(), &made);
    // Only the first `made` samples are new; the rest of scratch_ is left from earlier pushes.
    out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(made));
  }

 private:
  soxr_t soxr_ = nullptr;
  std::vector<float> mono_;
  std::vector<std::int16_t> scratch_;
};

class Speex final : public Contender {
 public:
  Speex(double rateHz, int quality) : quality_(quality) {
    int error = 0;
    speex_ = speex_resampler_init(1, static_cast<spx_uint32_t>(rateHz), 16000, quality, &error);
    // Without this the first output frames wait for a whole filter length of input.
    speex_resampler_skip_zeros(speex_);
    floats_.resize(4096);
  }
  ~Speex() override { speex_resampler_destroy(speex_); }
  std::string name() const override { return "speex q" + std::to_string(quality_); }
  void push(const float* stereo, std::uint32_t frames, std::vector<std::int16_t>& out) override {
    mixToMono(stereo, frames, mono_);
    // Both counts go in as limits and come back as frames consumed and written, so `made` must be
    // reset to the buffer size on each push.
    spx_uint32_t used = frames, made = static_cast<spx_uint32_t>(floats_.size());
    speex_resampler_process_float(speex_, 0, mono_.data(), &used, floats_.data(), &made);
    for (spx_uint32_t i = 0; i < made; ++i) {
      // A sample of 1.0 scales to 32768, one above the s16 maximum, so it is clamped to 32767
      // before the narrowing cast.
      const float scaled = std::clamp(floats_[i] * 32768.0f, -32768.0f, 32767.0f);
      out.push_back(static_cast<std::int16_t>(std::lrint(scaled)));
    }
  }

 private:
  int quality_;
  SpeexResamplerState* speex_ = nullptr;
  std::vector<float> mono_;
  std::vector<float> floats_;
};

// Output frame m is the input frame at or before m * rate / 16000: no filter at all.
class UnfilteredPick final : public Contender {
 public:
  explicit UnfilteredPick(double rateHz) : step_(rateHz / 16000.0) {}
  std::string name() const override { return "no filter"; }
  void push(const float* stereo, std::uint32_t frames, std::vector<std::int16_t>& out) override {
    mixToMono(stereo, frames, mono_);
    // next_ and seen_ count input frames from the start of the stream, so their difference indexes
    // this push's mono_. At 48000 Hz the step is 3: a 480-frame push picks 0, 3, up to 477 and
    // leaves next_ at 480, which is index 0 of the following push. Multiplying made_ by the step,
    // rather than adding the step repeatedly, keeps rounding errors from building up.
    for (; next_ < seen_ + frames; next_ = static_cast<std::uint64_t>(static_cast<double>(++made_) * step_)) {
      const float scaled = std::clamp(mono_[next_ - seen_] * 32768.0f, -32768.0f, 32767.0f);
      out.push_back(static_cast<std::int16_t>(std::lrint(scaled)));
    }
    // Advance only after the loop, which needs the old start; next_ is then never behind seen_, so
    // the subtraction cannot wrap.
    seen_ += frames;
  }

 private:
  double step_;
  std::uint64_t seen_ = 0, next_ = 0, made_ = 0;
  std::vector<float> mono_;
};

}  // namespace

std::unique_ptr<Contender> makeOurs(double rateHz, KernelPath path) { return std::make_unique<Ours>(rateHz, path); }
std::unique_ptr<Contender> makeSoxrHq(double rateHz) { return std::make_unique<SoxrHq>(rateHz); }
// Both speex settings share one class; the number reaches the resampler and the printed name.
std::unique_ptr<Contender> makeSpeex5(double rateHz) { return std::make_unique<Speex>(rateHz, 5); }
std::unique_ptr<Contender> makeSpeex0(double rateHz) { return std::make_unique<Speex>(rateHz, 0); }
std::unique_ptr<Contender> makeUnfilteredPick(double rateHz) { return std::make_unique<UnfilteredPick>(rateHz); }
