// The scripted platform: the one header tests use to decide, before the program starts,
// how every platform call will answer, and to see what the program asked of it.
//
// A test installs a Script in a child process and then runs the program there. What the
// program asks is recorded as text lines on `recordFd`, one write per line:
//   preflight-access | request-access | content-query
//   filter display=<id> excluded-apps=<n> excepted-windows=<n>
//   configuration <property>=<value> ... (in the order the program set them)
//   add-output type=<n> queue=<label> output-is-delegate=<0|1> program-refs=<n>
//   start-capture program-refs=<n>
//   converter-requested in=<rate>/<channels>/<type>/<i|n>
//   buffers-handled
// where program-refs counts the program's own references to the stream at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/stream_description.h"

namespace sim {

enum class ContentAnswer { kDisplays, kError, kNeverCompletes };
enum class RegistrationAnswer { kSucceeds, kFailsWithError, kFailsWithoutError };
enum class StartAnswer { kSucceeds, kFailsWithError, kNeverCompletes };
enum class ConverterAnswer { kReal, kDeclines, kFailsWithError, kFailsWithoutError };

struct ScriptedBuffer {
  StreamOutputType type = StreamOutputType::kAudio;
  bool ready = true;
  bool hasFormatDescription = true;
  // What the buffer's format description reports; empty: it has no stream description.
  std::optional<StreamDescription> advertised;
  // How `payload` is really laid out, which is what the copy honours. Defaults to
  // `advertised`.
  std::optional<StreamDescription> payloadLayout;
  std::vector<std::byte> payload;
  std::int64_t frames = 0;         // what the buffer says it holds
  std::int32_t copyStatus = 0;     // non-zero: the copy fails with this status
  // When its first frame was captured, in seconds after the platform reported the start of
  // capture (the program's sample 0); empty: the buffer carries no time. A timed buffer is
  // delivered no sooner than that time plus its length.
  std::optional<double> capturedAtSeconds;
};

struct Script {
  bool permission = true;

  ContentAnswer content = ContentAnswer::kDisplays;
  std::vector<Display> displays{{1, "display-1"}};
  std::string contentError;

  RegistrationAnswer registration = RegistrationAnswer::kSucceeds;
  std::string registrationError;

  StartAnswer start = StartAnswer::kSucceeds;
  std::string startError;

  // After capture starts: wait for one byte on controlFd (when set), deliver `buffers` on
  // the program's queue, record "buffers-handled" once the queue has handled them all, then
  // stop the stream with `stopError` (when set) from a thread of the platform's own.
  std::vector<ScriptedBuffer> buffers;
  std::optional<std::string> stopError;
  int controlFd = -1;

  ConverterAnswer converter = ConverterAnswer::kReal;
  std::string converterError;

  int recordFd = -1;
};

// Call once, in the process that will run the program, before it starts.
void install(Script script);

// Builds a ready audio buffer whose description matches its payload.
ScriptedBuffer audioBuffer(const StreamDescription& layout, std::vector<std::byte> payload);
// Describes packed little-endian PCM.
StreamDescription pcmDescription(double rateHz, std::uint32_t channels, std::uint32_t bitsPerChannel,
                                 bool isFloat, bool interleaved);

}  // namespace sim
