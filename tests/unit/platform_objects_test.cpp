// The backend-free platform objects the pipeline leans on.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/completion.h"
#include "platform/pcm_buffer.h"
#include "platform/sample_buffer.h"
#include "platform/serial_queue.h"
#include "platform/sim/sim_script.h"

namespace {

std::vector<std::byte> countingBytes(std::size_t n) {
  std::vector<std::byte> bytes(n);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so in a short buffer each byte differs and
  // a shifted or swapped plane shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::byte>(i * 7 + 1);
  return bytes;
}

TEST(PcmBuffer, LaysOutPlanesAndTracksLength) {
  const AudioFormat planar(SampleType::kInt16, 16000, 3, false);
  auto buffer = PcmBuffer::make(planar, 10);
  ASSERT_TRUE(buffer);
  ASSERT_EQ(buffer->audioBufferList().buffers.size(), 3u);
  EXPECT_EQ(buffer->audioBufferList().buffers[0].dataByteSize, 0u);
  buffer->setFrameLength(4);
  // The byte size follows the frame length, not the capacity: 4 frames of 2 bytes make 8 in each
  // plane.
  for (const AudioBufferView& view : buffer->audioBufferList().buffers) EXPECT_EQ(view.dataByteSize, 8u);
  buffer->setFrameLength(11);
  EXPECT_EQ(buffer->frameLength(), 10u) << "clamped to the capacity";
  std::int16_t* const* channels = buffer->int16ChannelData();
  ASSERT_NE(channels, nullptr);
  // Planes sit one after another in a single block, spaced by the capacity of 10 samples.
  EXPECT_EQ(channels[1] - channels[0], 10);
  EXPECT_EQ(channels[1], buffer->audioBufferList().buffers[1].data);

  EXPECT_EQ(PcmBuffer::make(planar, 0), nullptr);
  // 64 channels of 8 bytes make 512 bytes a frame, so this asks for nearly 2 TiB; the byte count
  // does not fit 32 bits.
  EXPECT_EQ(PcmBuffer::make(AudioFormat(SampleType::kFloat64, 1, 64, true), 0xFFFFFFFFu), nullptr)
      << "a request past any sane size is refused, not attempted";
  auto floats = PcmBuffer::make(AudioFormat(SampleType::kFloat32, 48000, 2, true), 4);
  ASSERT_TRUE(floats);
  EXPECT_EQ(floats->int16ChannelData(), nullptr);
}

TEST(PcmSampleBuffer, CopiesIntoItsOwnLayoutOnly) {
  const StreamDescription planar = sim::pcmDescription(48000, 2, 16, false, false);
  const PcmSampleBuffer sample(planar, countingBytes(2 * 2 * 5));  // 5 frames, 2 planes
  ASSERT_EQ(sample.numSamples(), 5);

  auto same = PcmBuffer::make(AudioFormat(SampleType::kInt16, 48000, 2, false), 5);
  // The length has to be set before copying, because the copy checks the destination's byte sizes,
  // which are 0 in a new buffer.
  same->setFrameLength(5);
  ASSERT_EQ(sample.copyPcmInto(0, 5, same->mutableAudioBufferList()), 0);
  const auto expected = countingBytes(20);
  // The source holds its planes back to back: bytes 0 to 9 are the first channel, 10 to 19 the
  // second.
  EXPECT_EQ(std::memcmp(same->audioBufferList().buffers[0].data, expected.data(), 10), 0);
  EXPECT_EQ(std::memcmp(same->audioBufferList().buffers[1].data, expected.data() + 10, 10), 0);

  auto interleaved = PcmBuffer::make(AudioFormat(SampleType::kInt16, 48000, 2, true), 5);
  interleaved->setFrameLength(5);
  EXPECT_EQ(sample.copyPcmInto(0, 5, interleaved->mutableAudioBufferList()), kSampleBufferCopyLayoutMismatch);
  auto tooShort = PcmBuffer::make(AudioFormat(SampleType::kInt16, 48000, 2, false), 5);
  // The capacity would do, but 4 frames expose 8 bytes a plane where 5 frames need 10.
  tooShort->setFrameLength(4);
  EXPECT_EQ(sample.copyPcmInto(0, 5, tooShort->mutableAudioBufferList()), kSampleBufferCopyLayoutMismatch);
  // Frames 1 to 5 are asked for, but the last one is 4.
  EXPECT_EQ(sample.copyPcmInto(1, 5, same->mutableAudioBufferList()), kSampleBufferCopyOutOfRange);
  EXPECT_EQ(sample.copyPcmInto(-1, 2, same->mutableAudioBufferList()), kSampleBufferCopyOutOfRange);
}

// The macOS backend reports CoreMedia's own copy statuses, so the scripted and Linux
// backends must give the same fault the same number (CMSampleBuffer's error codes: the
// names on developer.apple.com/documentation/coremedia/cmsamplebuffer, the numbers from
// published bindings of CoreMedia).
TEST(PcmSampleBuffer, CopyStatusesAreCoreMediasNumbersForTheSameFault) {
  struct Case {
    std::int32_t ours;
    std::int32_t coreMedia;
    const char* coreMediaName;
  };
  const Case cases[] = {
      {kSampleBufferCopyRequiredParameterMissing, -12731, "kCMSampleBufferError_RequiredParameterMissing"},
      {kSampleBufferCopyNoData, -12733, "kCMSampleBufferError_BufferNotReady"},
      {kSampleBufferCopyOutOfRange, -12734, "kCMSampleBufferError_SampleIndexOutOfRange"},
      {kSampleBufferCopyLayoutMismatch, -12737, "kCMSampleBufferError_ArrayTooSmall"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.coreMedia) << c.coreMediaName;
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
  SerialQueue queue("test.queue");
  EXPECT_FALSE(queue.isCurrent());
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Completion<bool> done;
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      // A nonzero count on entry means another task is still inside. The flag also records a task
      // running off the queue's thread.
      if (running.fetch_add(1) != 0) overlapped = true;
      if (!queue.isCurrent()) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // Queued last, so once it runs all 200 tasks have finished. Waiting for it makes `order`, a
  // plain vector, readable here and keeps the captured locals alive long enough.
  queue.async([&] { done.resume(true); });
  ASSERT_TRUE(done.await());
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(Completion, DeliversWhetherTheCallbackComesFirstOrLater) {
  Completion<int> early;
  early.resume(7);
  EXPECT_EQ(early.await(), 7);
  for (int round = 0; round < 100; ++round) {
    auto late = std::make_unique<Completion<int>>();
    std::thread callback([&late, round] { late->resume(round); });
    EXPECT_EQ(late->await(), round);
    // The callback thread may still be returning from resume() here, so resume() must not touch
    // the object once the waiter can go on.
    late.reset();  // the awaiting side frees it at once, as start-up does
    callback.join();
  }
}

}  // namespace

namespace {

// A queue first fed from a thread that blocks every signal (as a sound-server library's
// loop thread does) still runs its tasks with the mask of the thread that made it.
TEST(SerialQueue, WorkerKeepsTheCreatorsSignalMask) {
#if defined(__APPLE__)
  GTEST_SKIP() << "on macOS the queue is a dispatch queue, whose tasks run on the system's "
                  "worker threads with their masks; the stdout path does not rely on one";
#endif
  SerialQueue queue("test.mask");
  std::thread blockedSubmitter([&queue] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    queue.async([] {});
  });
  blockedSubmitter.join();
  Completion<bool> pipeBlocked;
  queue.async([&pipeBlocked] {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    pipeBlocked.resume(sigismember(&current, SIGPIPE) == 1);
  });
  EXPECT_FALSE(pipeBlocked.await());
}

}  // namespace
