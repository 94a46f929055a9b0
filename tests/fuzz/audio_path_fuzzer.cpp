// Fuzzes everything a capture stream hands the program, through the program's own path for
// each buffer (intake, the converter cache, conversion, the PCM write), on the kernel path
// the input picks. Beyond the sanitizers' checks, every buffer must end in one of the ways
// the program defines:
//   - its status lines are valid UTF-8, each ends in exactly one line feed, and they are
//     one of the sequences a buffer can cause (status_line_check.h);
//   - the PCM written for it is whole samples: an even number of bytes, exactly the audio
//     and the silence the sample clock says it wrote, the audio at most the output
//     capacity for the buffer;
//   - a buffer whose copy failed writes no PCM.
// Standard error is a memory file while a case runs, and standard output's handle another.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "audio/pcm_output.h"
#include "audio/sample_intake.h"
#include "platform/audio_converter.h"
#include "platform/convert/converter_paths.h"
#include "platform/convert/kernel_path.h"
#include "platform/file_handle.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/fuzz_sample_buffer.h"
#include "tests/fuzz/status_line_check.h"


namespace {

KernelPath chosenPath = KernelPath::kPortable;  // the case's choice, for AudioConverter::make

// An unnamed file that goes with the process: tmpfile() rather than Linux's memfd_create,
// since a Mac builds and replays this target too. It lives in the page cache, and is
// emptied after every input.
int scratchFile() {
  std::FILE* const file = std::tmpfile();
  if (file == nullptr) std::abort();
  return fileno(file);
}

struct Streams {
  int stderrFile = scratchFile();
  int stdoutFile = scratchFile();
  int realStderr = dup(2);
  // What the audio path converts to and writes on, as the program hands its own objects to
  // the capture object.
  const AudioFormat outFormat{SampleType::kInt16, 16000.0, 1, true};
  const FileHandle stdoutHandle{stdoutFile};
};

Streams& streams() {
  static Streams s;
  return s;
}

// Everything written to `fd` since the last call, and the file emptied.
std::string takeWritten(int fd) {
  const off_t size = lseek(fd, 0, SEEK_CUR);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && pread(fd, bytes.data(), bytes.size(), 0) != size) std::abort();
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return bytes;
}

[[noreturn]] void fail(const std::string& why, std::size_t buffer) {
  dup2(streams().realStderr, 2);
  std::fprintf(stderr, "audio path fault at buffer %zu: %s\n", buffer, why.c_str());
  std::abort();
}

}  // namespace

std::shared_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  return makeResamplingConverterOn(chosenPath, from, to);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static_cast<void>(streams());  // the files and the output objects, once, before any case
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::FuzzCase fuzzCase = fuzz::decode(data, size);
  const std::vector<KernelPath> paths = runnableKernelPaths();
  chosenPath = paths[fuzzCase.kernelPathChoice % paths.size()];

  // The converter cache lives across the case's buffers, as the capture object's does.
  std::shared_ptr<AudioConverter> converter;
  std::shared_ptr<const AudioFormat> converterInFormat;
  OutputTimeline timeline;
  Streams& s = streams();
  for (std::size_t b = 0; b < fuzzCase.buffers.size(); ++b) {
    const fuzz::BufferRecord& record = fuzzCase.buffers[b];
    WrittenSamples written;
    const fuzz::FuzzSampleBuffer buffer(record);
    dup2(s.stderrFile, 2);
    if (record.audio) {
      if (std::optional<IntakeResult> input = takeInSampleBuffer(buffer)) {
        const CaptureMoment when{fuzz::FuzzSampleBuffer::kCaptureStarted, buffer.captureTime(),
                                 fuzz::FuzzSampleBuffer::kHandledAt};
        written = convertAndWrite(*input, when, timeline, converter, converterInFormat, s.outFormat, s.stdoutHandle);
      }
    }
    dup2(s.realStderr, 2);
    const std::string lines = takeWritten(s.stderrFile);
    const std::string pcm = takeWritten(s.stdoutFile);

    const fuzz::LinesVerdict verdict =
        fuzz::checkBufferLines(lines, record.description.value_or(StreamDescription{}));
    if (!verdict.lines) fail(verdict.fault + "\nlines: " + lines, b);
    if (!record.audio && !(lines.empty() && pcm.empty())) fail("a screen buffer wrote something", b);
    if (pcm.size() % 2 != 0) fail("odd PCM byte count " + std::to_string(pcm.size()), b);
    if (verdict.lines->copyFailed && !pcm.empty()) fail("PCM after a failed copy", b);
    if (pcm.size() != 2 * (written.audio + written.silence)) fail("PCM other than the audio and silence counted", b);
    if (written.audio > 0) {
      const double rate = record.description ? record.description->mSampleRate : 0.0;
      const std::optional<std::uint32_t> capacity =
          outputCapacityFrames(static_cast<std::uint32_t>(record.claimedFrames), rate);
      if (!capacity || written.audio > *capacity) fail("more audio than the output capacity", b);
    }
  }
  return 0;
}
