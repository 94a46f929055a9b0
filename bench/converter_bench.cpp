// Converting stereo f32 in 10 ms buffers, the way the program feeds the converter, against
// two peers run on the same data in the same process: a plain copy of the input bytes (the
// floor) and a direct double-precision polyphase filter with the same taps (what the
// converter would cost written naively). Prints real-time factors and the ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/convert/filter_prototypes.h"
#include "platform/resampling_converter.h"

namespace {

constexpr int kBuffers = 100;  // one second of audio per iteration

struct Input {
  AudioFormat format;
  std::vector<std::unique_ptr<PcmBuffer>> buffers;
};

Input makeInput(double rate) {
  Input in{AudioFormat(SampleType::kFloat32, rate, 2, true), {}};
  const auto frames = static_cast<std::uint32_t>(rate / 100);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  for (int b = 0; b < kBuffers; ++b) {
    in.buffers.push_back(PcmBuffer::make(in.format, frames));
    in.buffers.back()->setFrameLength(frames);
    auto* samples = static_cast<float*>(in.buffers.back()->mutableAudioBufferList().buffers[0].data);
    for (std::uint32_t i = 0; i < 2 * frames; ++i) samples[i] = value(random);
  }
  return in;
}

void setRealTime(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBuffers / 100.0,
                                                    benchmark::Counter::kIsRate);
}

void BM_Converter(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const Input in = makeInput(rate);
  const AudioFormat out(SampleType::kInt16, 16000, 1, true);
  const auto converter = makeResamplingConverter(in.format, out);
  const auto output = PcmBuffer::make(out, static_cast<std::uint32_t>(in.buffers[0]->frameLength() * 16000 / rate) + 64);
  for (auto _ : state) {
    for (const auto& buffer : in.buffers) {
      bool fed = false;
      std::optional<PlatformError> error;
      converter->convert(*output, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
        s = fed ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
        const PcmBuffer* given = fed ? nullptr : buffer.get();
        fed = true;
        return given;
      });
      benchmark::DoNotOptimize(output->int16ChannelData()[0][0]);
    }
  }
  setRealTime(state);
}

void BM_CopyPeer(benchmark::State& state) {
  const Input in = makeInput(static_cast<double>(state.range(0)));
  const std::size_t bytes = in.buffers[0]->audioBufferList().buffers[0].dataByteSize;
  std::vector<std::byte> sink(bytes);
  for (auto _ : state) {
    for (const auto& buffer : in.buffers) {
      std::memcpy(sink.data(), buffer->audioBufferList().buffers[0].data, bytes);
      benchmark::ClobberMemory();
    }
  }
  setRealTime(state);
}

// Mix to mono and filter in double, one output at a time from a linear history, with the
// taps read straight off the prototype grid (exact at 48 and 44.1 kHz).
void BM_NaiveDoublePeer(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const Input in = makeInput(rate);
  const auto gridPerInput = static_cast<long>(std::lround(7056000.0 / rate));
  const long points = kDecimatorPrototype.pointCount();
  std::vector<double> history(static_cast<std::size_t>(points / gridPerInput + 1), 0.0);
  long gridNow = 0;  // grid position of the newest input frame
  long nextOutput = 0;
  for (auto _ : state) {
    for (const auto& buffer : in.buffers) {
      const auto* samples = static_cast<const float*>(buffer->audioBufferList().buffers[0].data);
      for (std::uint32_t i = 0; i < buffer->frameLength(); ++i, gridNow += gridPerInput) {
        history.erase(history.begin());
        history.push_back(0.5 * (static_cast<double>(samples[2 * i]) + samples[2 * i + 1]));
        for (; nextOutput <= gridNow; nextOutput += 441) {
          double acc = 0.0;
          for (long k = 0; k < static_cast<long>(history.size()); ++k) {
            const long point = gridNow - nextOutput + k * gridPerInput;
            if (point < points) acc += kDecimatorPrototype.at(static_cast<std::uint32_t>(point)) * history[history.size() - 1 - static_cast<std::size_t>(k)];
          }
          benchmark::DoNotOptimize(acc);
        }
      }
    }
  }
  setRealTime(state);
}

BENCHMARK(BM_Converter)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPeer)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveDoublePeer)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);

// Keeps each run's CPU time per iteration (steadier than wall time on a shared machine),
// so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* rate : {"48000", "44100"}) {
    const double converter = reporter.seconds["BM_Converter/" + std::string(rate)];
    const double copy = reporter.seconds["BM_CopyPeer/" + std::string(rate)];
    const double naive = reporter.seconds["BM_NaiveDoublePeer/" + std::string(rate)];
    if (converter > 0 && copy > 0 && naive > 0) {
      std::printf("%s Hz stereo f32, 10 ms buffers: converter = %.1f x the time of a plain copy; naive double "
                  "filter = %.1f x the converter's time\n", rate, converter / copy, naive / converter);
    }
  }
  benchmark::Shutdown();
  return 0;
}
