// A sample buffer exactly as a fuzz record describes it: its flags, its description, a
// claimed frame count that need not match its bytes, and a copy that reads only the bytes
// it really has.
#pragma once

#include <chrono>

#include "platform/sample_buffer.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzz {

class FuzzSampleBuffer final : public SampleBuffer {
 public:
  explicit FuzzSampleBuffer(const BufferRecord& record)
      : record_(record),
        formatDescription_(record.description),
        payload_(record.description.value_or(StreamDescription{}), record.payload) {}

  bool isDataReady() const override { return record_.ready; }
  const FormatDescription* formatDescription() const override {
    return record_.hasFormatDescription ? &formatDescription_ : nullptr;
  }
  std::int64_t numSamples() const override { return record_.claimedFrames; }
  std::int32_t copyPcmInto(std::int32_t frameOffset, std::int32_t frameCount,
                           PcmBufferList& destination) const override {
    return payload_.copyPcmInto(frameOffset, frameCount, destination);
  }
  std::optional<MonotonicTime> captureTime() const override {
    if (!record_.capturedAtMilliseconds) return std::nullopt;
    return kCaptureStarted + std::chrono::milliseconds(*record_.capturedAtMilliseconds);
  }
  // When capture started for every case, and when each buffer is handled: late enough
  // that any time a record can carry (up to 32.767 s) has passed.
  static constexpr MonotonicTime kCaptureStarted{std::chrono::seconds(1000)};
  static constexpr MonotonicTime kHandledAt{std::chrono::seconds(1040)};

 private:
  const BufferRecord& record_;
  FormatDescription formatDescription_;
  PcmSampleBuffer payload_;
};

}  // namespace fuzz
