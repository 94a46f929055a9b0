#include "tests/fuzz/fuzz_input.h"

#include <bit>
#include <cstring>

namespace fuzz {
namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  template <typename T>
  T take() {
    T value{};
    std::uint8_t bytes[sizeof(T)] = {};
    for (std::size_t i = 0; i < sizeof(T) && at_ < size_; ++i) bytes[i] = data_[at_++];
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  std::vector<std::byte> bytes(std::size_t count) {
    const std::size_t n = std::min(count, size_ - at_);
    std::vector<std::byte> out(n);
    if (n > 0) std::memcpy(out.data(), data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Writer {
 public:
  template <typename T>
  void put(T value) {
    // Grown, then copied into: GCC 12 with ThreadSanitizer takes a range insert of a small
    // array here for an overflow (-Wstringop-overflow) that cannot happen.
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
  }
  std::vector<std::uint8_t> out;
};

// Flag bits of a record's first byte.
constexpr std::uint8_t kScreen = 1u << 0;
constexpr std::uint8_t kNotReady = 1u << 1;
constexpr std::uint8_t kNoFormatDescription = 1u << 2;
constexpr std::uint8_t kNoStreamDescription = 1u << 3;
constexpr std::uint8_t kTimed = 1u << 4;  // a capture time follows the payload

}  // namespace

FuzzCase decode(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  FuzzCase result;
  result.kernelPathChoice = in.take<std::uint8_t>();
  while (!in.empty() && result.buffers.size() < 64) {
    BufferRecord record;
    const auto flags = in.take<std::uint8_t>();
    record.audio = (flags & kScreen) == 0;
    record.ready = (flags & kNotReady) == 0;
    record.hasFormatDescription = (flags & kNoFormatDescription) == 0;
    StreamDescription d;
    d.mSampleRate = std::bit_cast<double>(in.take<std::uint64_t>());
    d.mFormatID = in.take<std::uint32_t>();
    d.mFormatFlags = in.take<std::uint32_t>();
    d.mBytesPerPacket = in.take<std::uint32_t>();
    d.mFramesPerPacket = in.take<std::uint32_t>();
    d.mBytesPerFrame = in.take<std::uint32_t>();
    d.mChannelsPerFrame = in.take<std::uint32_t>();
    d.mBitsPerChannel = in.take<std::uint32_t>();
    if ((flags & kNoStreamDescription) == 0) record.description = d;
    record.claimedFrames = in.take<std::int64_t>();
    const auto payloadBytes = in.take<std::uint16_t>();
    record.payload = in.bytes(payloadBytes);
    if ((flags & kTimed) != 0) record.capturedAtMilliseconds = in.take<std::int16_t>();
    result.buffers.push_back(std::move(record));
  }
  return result;
}

std::vector<std::uint8_t> encode(const FuzzCase& fuzzCase) {
  Writer out;
  out.put(fuzzCase.kernelPathChoice);
  for (const BufferRecord& record : fuzzCase.buffers) {
    std::uint8_t flags = 0;
    if (!record.audio) flags |= kScreen;
    if (!record.ready) flags |= kNotReady;
    if (!record.hasFormatDescription) flags |= kNoFormatDescription;
    if (!record.description) flags |= kNoStreamDescription;
    if (record.capturedAtMilliseconds) flags |= kTimed;
    out.put(flags);
    const StreamDescription d = record.description.value_or(StreamDescription{});
    out.put(std::bit_cast<std::uint64_t>(d.mSampleRate));
    out.put(d.mFormatID);
    out.put(d.mFormatFlags);
    out.put(d.mBytesPerPacket);
    out.put(d.mFramesPerPacket);
    out.put(d.mBytesPerFrame);
    out.put(d.mChannelsPerFrame);
    out.put(d.mBitsPerChannel);
    out.put(record.claimedFrames);
    out.put(static_cast<std::uint16_t>(record.payload.size()));
    for (std::byte b : record.payload) out.put(static_cast<std::uint8_t>(b));
    if (record.capturedAtMilliseconds) out.put(*record.capturedAtMilliseconds);
  }
  return out.out;
}

}  // namespace fuzz
