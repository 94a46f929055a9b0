// Counts heap allocations per captured buffer in the steady state, along the path every
// 10 ms of audio takes: on the sound-server thread two sinks' chunks go into the mix by
// time and the mix's block into the backlog, then the capture queue takes the block in,
// converts it and writes the PCM (to /dev/null here). Every global operator new is counted; after a warm-up
// of two seconds of audio the count per buffer should be zero. Not part of ctest.
// Run: build/bench/buffer_allocations
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "audio/pcm_output.h"
#include "audio/sample_intake.h"
#include "platform/audio_converter.h"
#include "platform/file_handle.h"
#include "platform/pulse/streams/chunk_backlog.h"
#include "platform/pulse/mix/timed_mix.h"
#include "platform/serial_queue.h"

namespace {

std::atomic<long> allocations{0};
std::atomic<long> allocatedBytes{0};

}  // namespace

void* operator new(std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(static_cast<long>(bytes), std::memory_order_relaxed);
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return operator new(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::uint32_t kRateHz = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::size_t kChunkFrames = 480;  // 10 ms
constexpr int kWarmUpChunks = 200;
constexpr int kCountedChunks = 1000;

struct Path {
  pulse::ChunkBacklog backlog{10 * kRateHz};
  SerialQueue queue{"bench.capture"};
  pulse::TimedMix mix{kRateHz, kChannels};
  std::shared_ptr<AudioConverter> converter;             // capture queue only
  std::shared_ptr<const AudioFormat> converterInFormat;  // capture queue only
  OutputTimeline timeline;                               // capture queue only
  // What the program hands its capture object: the output format and where PCM goes
  // (nowhere, here). Only read.
  const AudioFormat outFormat{SampleType::kInt16, 16000.0, 1, true};
  const FileHandle stdoutHandle{open("/dev/null", O_WRONLY)};
  std::atomic<int> handled{0};

  void drain() {
    while (pulse::ChunkBacklog::Chunk buffer = backlog.pop()) {
      if (std::optional<IntakeResult> input = takeInSampleBuffer(*buffer)) {
        convertAndWrite(*input, CaptureMoment{{}, buffer->captureTime(), {}}, timeline, converter, converterInFormat,
                        outFormat, stdoutHandle);
      }
      handled.fetch_add(1, std::memory_order_release);
    }
  }
};

std::vector<float> tone(double hz, std::size_t frames) {
  std::vector<float> samples(frames * kChannels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(0.25 * std::sin(2 * M_PI * hz * double(i) / kRateHz));
    for (std::uint32_t c = 0; c < kChannels; ++c) samples[i * kChannels + c] = value;
  }
  return samples;
}

}  // namespace

int main() {
  static Path path;  // the queue's worker outlives main's locals
  const StreamDescription description =
      AudioFormat(SampleType::kFloat32, kRateHz, kChannels, true).streamDescription();
  path.mix.addStream(1, "tapsink");
  path.mix.addStream(2, "othersink");
  // The mix's own times: 10 ms a chunk, each arriving as its fragment ends.
  const auto chunkTime = std::chrono::milliseconds(10);
  const pulse::TimedMix::Time origin = std::chrono::seconds(1000);
  path.mix.start(origin);
  int handedOn = 0;
  const pulse::TimedMix::Emit toBacklog = [&description, &handedOn](const float* frames, std::size_t count,
                                                                    pulse::TimedMix::Time captureTime) {
    if (path.backlog.pushCopy(description, frames, count * kChannels * sizeof(float), {}, captureTime)) {
      ++handedOn;
      path.queue.async([] { path.drain(); });
    }
  };

  constexpr int kChunks = kWarmUpChunks + kCountedChunks;
  const std::vector<float> pacer = tone(440, kChunks * kChunkFrames);
  const std::vector<float> other = tone(1000, kChunks * kChunkFrames);
  long countedFrom = 0, bytesFrom = 0;
  int handedOnFrom = 0;
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    if (chunk == kWarmUpChunks) {
      countedFrom = allocations.load();
      bytesFrom = allocatedBytes.load();
      handedOnFrom = handedOn;
    }
    const std::size_t at = chunk * kChunkFrames * kChannels;
    const pulse::TimedMix::Time arrival = origin + chunkTime * (chunk + 1);
    path.mix.chunk(1, arrival, pacer.data() + at, kChunkFrames);
    path.mix.chunk(2, arrival, other.data() + at, kChunkFrames);
    path.mix.pull(arrival, true, toBacklog);
    // One buffer at a time, as the server paces them: wait until the queue has handled it.
    while (path.handled.load(std::memory_order_acquire) < handedOn) std::this_thread::yield();
  }
  const int buffers = handedOn - handedOnFrom;
  const long counted = allocations.load() - countedFrom;
  const long bytes = allocatedBytes.load() - bytesFrom;
  std::printf("buffers counted: %d (of two sinks' 10 ms chunks: %d, after %d to warm up)\n", buffers, kCountedChunks,
              kWarmUpChunks);
  std::printf("heap allocations per buffer: %.2f (%ld in all), %.0f bytes per buffer\n",
              double(counted) / std::max(buffers, 1), counted, double(bytes) / std::max(buffers, 1));
  return 0;
}
