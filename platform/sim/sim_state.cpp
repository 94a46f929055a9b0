#include "platform/sim/sim_state.h"

#include <string>
#include <utility>

#include "platform/file_handle.h"

namespace sim {
namespace {

Script& installedScript() {
  static Script instance;
  return instance;
}

}  // namespace

void install(Script script) { installedScript() = std::move(script); }

const Script& script() { return installedScript(); }

void record(std::string_view line) {
  if (script().recordFd < 0) return;
  std::string text(line);
  text.push_back('\n');
  // A parent that stopped reading records has finished with this child; nothing to tell.
  static_cast<void>(FileHandle(script().recordFd).writeData(text.data(), text.size()));
}

StreamDescription pcmDescription(double rateHz, std::uint32_t channels, std::uint32_t bitsPerChannel,
                                 bool isFloat, bool interleaved) {
  StreamDescription d;
  d.mSampleRate = rateHz;
  d.mFormatID = kLinearPcmFormatId;
  d.mFormatFlags = (isFloat ? kFormatFlagIsFloat : kFormatFlagIsSignedInteger) | kFormatFlagIsPacked |
                   (interleaved ? 0u : kFormatFlagIsNonInterleaved);
  const std::uint32_t sampleBytes = bitsPerChannel / 8;
  d.mBytesPerFrame = interleaved ? sampleBytes * channels : sampleBytes;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bitsPerChannel;
  return d;
}

ScriptedBuffer audioBuffer(const StreamDescription& layout, std::vector<std::byte> payload) {
  ScriptedBuffer buffer;
  buffer.advertised = layout;
  buffer.frames = static_cast<std::int64_t>(payload.size() / (std::size_t{layout.mBytesPerFrame} * layout.planeCount()));
  buffer.payload = std::move(payload);
  return buffer;
}

}  // namespace sim
