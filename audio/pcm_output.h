// Conversion and PCM output of one buffer that passed intake. Runs on the capture queue,
// which owns the converter cache (so its two fields need no lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/sample_clock.h"
#include "audio/sample_intake.h"
#include "platform/audio_converter.h"
#include "platform/audio_format.h"
#include "platform/file_handle.h"

// When a buffer's audio was captured: when capture started, when the buffer's first frame
// was (none: the backend cannot say, and the audio follows the previous directly), and
// when the buffer is being handled.
struct CaptureMoment {
  SampleClock::Time origin;
  std::optional<SampleClock::Time> firstFrame;
  SampleClock::Time now;
};

// What the audio path keeps between buffers beside the converter cache. Capture queue only.
struct OutputTimeline {
  SampleClock clock;
  // Output samples fed to the current converter that it has not given back yet: its delay,
  // and what a replacement must write as silence in its place.
  double converterOwedSamples = 0.0;
};

// Keeps the cached converter while the input's rate and channel count match what it was
// built for, rebuilds it (writing the READY line) otherwise; converts `input` to
// `outFormat` (16 kHz mono s16) and writes the samples to `stdoutHandle` in one write.
// Conversion errors are reported as status lines and cost only this buffer. A standard
// output that refuses the samples ends the process: by SIGPIPE when its reader has gone
// (whatever SIGPIPE's inherited action or mask), with "ERR stream stopped: standard
// output: …" and exit status 11 on any other error. `outFormat` and `stdoutHandle` are
// only read; the caller keeps them alive for the call (the program passes its
// process-wide objects, which live until the process ends).
//
// Before that, the sample clock places the buffer on the output timeline: silence goes in
// for a span that nothing covered, frames already covered are cut, and the device's drift
// is steered out one sample at a time where the output is quietest. A converter replaced
// for a new input format leaves as silence the samples it still owed, so a change of format
// costs the count nothing.
// What one call wrote, in output samples: the silence the clock put in (a gap, a replaced
// converter's owed samples) and the converted audio.
struct WrittenSamples {
  std::uint64_t silence = 0;
  std::uint64_t audio = 0;
};

WrittenSamples convertAndWrite(IntakeResult& input, const CaptureMoment& when, OutputTimeline& timeline,
                     std::shared_ptr<AudioConverter>& converter,
                     std::shared_ptr<const AudioFormat>& converterInFormat, const AudioFormat& outFormat,
                     const FileHandle& stdoutHandle);

// Output frames to make room for: every frame `inputFrames` at `inputRateHz` can yield at
// 16 kHz, plus 64 of headroom. Empty when the rate gives no usable size (0, NaN, tiny).
std::optional<std::uint32_t> outputCapacityFrames(std::uint32_t inputFrames, double inputRateHz);
