// Audio buffers through the whole program: which buffers are dropped, which lines the host
// sees, and which bytes reach stdout.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "tests/process/audio_buffers.h"
#include "tests/process/scenario.h"

namespace {

using scenario::pcmBuffer;
using scenario::ToneSpec;
using scenario::toneBuffers;
using scenario::toneFrames;
using scenario::withBuffers;

// The exact status line for each input format. The output half is the same in all three, because
// only the input rate and channel count vary.
constexpr const char* kReady48kStereo = "READY in=48000.0Hz/2ch \xE2\x86\x92 out=16000Hz/1ch/s16le\n";
constexpr const char* kReady48kMono = "READY in=48000.0Hz/1ch \xE2\x86\x92 out=16000Hz/1ch/s16le\n";
constexpr const char* kReady44kStereo = "READY in=44100.0Hz/2ch \xE2\x86\x92 out=16000Hz/1ch/s16le\n";

// Each call starts its tone at frame 0, so two of these buffers in a row do not form one
// continuous tone. The default 960 frames last 20 ms at 48 kHz.
sim::ScriptedBuffer oneToneBuffer(std::uint32_t channels = 2, std::int64_t frames = 960) {
  return toneBuffers(ToneSpec{48000, channels}, frames, 1).front();
}

// The search resumes one character after the start of the last match, so overlapping matches count
// as well: "aa" is found twice in "aaa".
std::size_t countOf(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

// The initialiser runs during static initialisation, so the names are registered before main()
// calls runIfChild in the re-executed child. Only the makers are stored here; a script is built
// when a child asks for its name.
const bool defined = [] {
  scenario::define("audio-two-48k-stereo", [] { return withBuffers(toneBuffers(ToneSpec{}, 960, 2)); });
  scenario::define("audio-stereo-then-mono", [] {
    // The change of channel count needs a new converter, so the table below expects a second READY
    // line and a second request.
    return withBuffers({oneToneBuffer(2), oneToneBuffer(1)});
  });
  // 441 frames at 44.1 kHz are 10 ms, and the three buffers share one format, hence a single READY
  // line.
  scenario::define("audio-44k", [] { return withBuffers(toneBuffers(ToneSpec{44100}, 441, 3)); });
  scenario::define("audio-dropped-silently", [] {
    // Each buffer here is a good one with a single property spoiled, so each reason for dropping
    // is tested by itself. None may cause a line, a converter request or PCM.
    sim::ScriptedBuffer screen = oneToneBuffer();
    screen.type = StreamOutputType::kScreen;
    sim::ScriptedBuffer notReady = oneToneBuffer();
    notReady.ready = false;
    sim::ScriptedBuffer noFrames = oneToneBuffer();
    noFrames.frames = 0;
    sim::ScriptedBuffer negativeFrames = oneToneBuffer();
    negativeFrames.frames = -5;
    sim::ScriptedBuffer noFormat = oneToneBuffer();
    noFormat.hasFormatDescription = false;
    sim::ScriptedBuffer noStreamDescription = oneToneBuffer();
    // This copy has to come before the reset below, which empties advertised. The script still
    // knows how the bytes are laid out while the program is offered no description.
    noStreamDescription.payloadLayout = noStreamDescription.advertised;
    noStreamDescription.advertised.reset();
    return withBuffers({screen, notReady, noFrames, negativeFrames, noFormat, noStreamDescription});
  });
  scenario::define("audio-copy-fails", [] {
    sim::ScriptedBuffer negative = oneToneBuffer();
    // One status of each sign, as the expected lines print the number with its sign: "copy pcm err
    // -12345" and "copy pcm err 7".
    negative.copyStatus = -12345;
    sim::ScriptedBuffer positive = oneToneBuffer();
    positive.copyStatus = 7;
    return withBuffers({negative, positive});
  });
  scenario::define("audio-converter-declined", [] {
    // Three buffers make the retries countable: three READY lines and three requests, but no PCM.
    sim::Script s = withBuffers(toneBuffers(ToneSpec{}, 960, 3));
    s.converter = sim::ConverterAnswer::kDeclines;
    return s;
  });
  scenario::define("audio-converter-error", [] {
    sim::Script s = withBuffers(toneBuffers(ToneSpec{}, 960, 2));
    s.converter = sim::ConverterAnswer::kFailsWithError;
    // The line feed must reach stderr unchanged, so one error takes up two lines of output. With
    // two buffers the text appears twice but the converter is requested once, which shows that a
    // conversion error does not discard it.
    s.converterError = "resampler state corrupt:\nbad phase";
    return s;
  });
  scenario::define("audio-converter-error-no-object", [] {
    sim::Script s = withBuffers(toneBuffers(ToneSpec{}, 960, 2));
    // With no error object there is no text to print, and the expected line shows "?" in its
    // place.
    s.converter = sim::ConverterAnswer::kFailsWithoutError;
    return s;
  });
  // The same 1 kHz tone, 48 kHz stereo, twelve 10 ms buffers, in other sample types and
  // layouts along the way; "audio-all-f32" is the plain version to compare with.
  scenario::define("audio-all-f32", [] { return withBuffers(toneBuffers(ToneSpec{}, 480, 12)); });
  scenario::define("audio-type-changes", [] {
    const ToneSpec tone;
    std::vector<sim::ScriptedBuffer> buffers;
    const struct { std::uint32_t bits; bool isFloat; bool interleaved; } layouts[] = {
        {32, true, true}, {16, false, true}, {32, true, false}, {24, false, false}, {64, true, true}, {32, false, true},
    };
    for (int i = 0; i < 12; ++i) {
      // Twelve buffers over six layouts use each layout twice, and buffer 6 starts the list again.
      // Neighbouring buffers therefore always differ in sample type or layout.
      const auto& layout = layouts[i % 6];
      // The frames start at i * 480, as in "audio-all-f32", so the two scenarios carry the same
      // tone and their output can be compared sample by sample.
      buffers.push_back(pcmBuffer(toneFrames(tone, i * 480, 480), 48000, 2, layout.bits, layout.isFloat, layout.interleaved));
    }
    return withBuffers(std::move(buffers));
  });
  scenario::define("audio-mono-f32", [] { return withBuffers(toneBuffers(ToneSpec{48000, 1}, 480, 12)); });
  scenario::define("audio-declined-description", [] {
    // A description the platform cannot read: no channel count, planar, an unknown format.
    std::vector<sim::ScriptedBuffer> buffers = toneBuffers(ToneSpec{48000, 1}, 480, 12);
    for (sim::ScriptedBuffer& b : buffers) {
      // The bytes were packed as interleaved f32, but with one channel the planar layout is byte
      // for byte the same, so they need no repacking. Only the advertised description is spoiled
      // below; payloadLayout keeps the true one.
      b.payloadLayout = sim::pcmDescription(48000, 1, 32, true, false);
      b.advertised->mChannelsPerFrame = 0;
      b.advertised->mFormatFlags |= kFormatFlagIsNonInterleaved;
      b.advertised->mFormatID = 0x3F3F3F3F;
    }
    return withBuffers(std::move(buffers));
  });
  return true;
}();

// An odd last byte is left out by the division. Copying with memcpy avoids reading the string's
// bytes through a misaligned pointer, and it takes them in the byte order of the machine that runs
// the test.
std::vector<std::int16_t> samplesOf(const std::string& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Looks only at the length both outputs share, so a caller must compare the sizes first. The
// 16-bit samples are promoted to int before the subtraction, so even 32767 - (-32768) = 65535 does
// not overflow.
int largestDifference(const std::string& a, const std::string& b) {
  const auto x = samplesOf(a), y = samplesOf(b);
  int largest = 0;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) largest = std::max(largest, std::abs(x[i] - y[i]));
  return largest;
}

// A change of sample type or layout at the same rate and channel count keeps the converter
// (no READY line) and the audio goes on as if nothing had changed.
TEST(AudioContinuity, SampleTypeAndLayoutChangesKeepTheStream) {
  const scenario::Finished plain = scenario::runThroughAllBuffers("audio-all-f32");
  const scenario::Finished mixed = scenario::runThroughAllBuffers("audio-type-changes");
  EXPECT_EQ(mixed.stderrBytes, std::string("CAPTURING\n") + kReady48kStereo);
  EXPECT_EQ(countOf(mixed.records, "converter-requested"), 1u);
  // Two empty outputs would compare as equal, so the reference run has to have produced PCM.
  ASSERT_FALSE(plain.stdoutBytes.empty());
  ASSERT_EQ(mixed.stdoutBytes.size(), plain.stdoutBytes.size());
  // Integer inputs carry their own quantisation: one step either way is all they may cost.
  EXPECT_LE(largestDifference(mixed.stdoutBytes, plain.stdoutBytes), 1);
}

// A description the platform declines becomes f32 at its rate, 1 channel, planar.
TEST(AudioContinuity, DeclinedDescriptionFallsBackToFloat) {
  const scenario::Finished fallback = scenario::runThroughAllBuffers("audio-declined-description");
  const scenario::Finished plain = scenario::runThroughAllBuffers("audio-mono-f32");
  EXPECT_EQ(fallback.stderrBytes, std::string("CAPTURING\n") + kReady48kMono);
  // The record has to show the fallback format, because the PCM comparison below cannot tell
  // planar from interleaved when there is one channel.
  EXPECT_NE(fallback.records.find("converter-requested in=48000.0/1/f32/n\n"), std::string::npos) << fallback.records;
  ASSERT_FALSE(plain.stdoutBytes.empty());
  EXPECT_EQ(fallback.stdoutBytes, plain.stdoutBytes);
}

// linesAfterCapturing is the whole of stderr after the first line, so an unexpected extra line
// fails the case. expectPcm asks only whether there is any output, not what it holds.
struct LinesCase {
  const char* scenario;
  std::string linesAfterCapturing;
  std::size_t converterRequests;
  bool expectPcm;
};

// GoogleTest finds this by argument-dependent lookup and prints the scenario's name for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const LinesCase& c, std::ostream* out) { *out << c.scenario; }

class AudioLines : public testing::TestWithParam<LinesCase> {};

// The platform delivers only once "CAPTURING" is out, so every line's place is known.
TEST_P(AudioLines, HostSeesExactlyTheseLines) {
  const LinesCase& c = GetParam();
  const scenario::Finished run = scenario::runThroughAllBuffers(c.scenario);
  // An empty exit means that the child had to be killed. The test must stop here, since the next
  // line dereferences it.
  ASSERT_TRUE(run.exit);
  EXPECT_TRUE(run.exit->exited && run.exit->status == 0) << describe(*run.exit);
  // Without this check, a run that never got through its buffers could pass the cases that expect
  // no lines and no PCM.
  EXPECT_NE(run.records.find("buffers-handled\n"), std::string::npos) << run.records;
  EXPECT_EQ(run.stderrBytes, "CAPTURING\n" + c.linesAfterCapturing);
  EXPECT_EQ(countOf(run.records, "converter-requested"), c.converterRequests) << run.records;
  // The output is 16-bit mono, so an odd byte count would mean a sample was cut in half.
  EXPECT_EQ(run.stdoutBytes.size() % 2, 0u);
  if (c.expectPcm) {
    EXPECT_FALSE(run.stdoutBytes.empty());
  } else {
    EXPECT_EQ(run.stdoutBytes, "");
  }
}

// CaseName makes the test names from the scenario names, and GoogleTest needs them to be unique,
// so a scenario can appear only once in this list.
INSTANTIATE_TEST_SUITE_P(
    Buffers, AudioLines,
    testing::Values(
        LinesCase{"audio-two-48k-stereo", kReady48kStereo, 1, true},
        LinesCase{"audio-stereo-then-mono", std::string(kReady48kStereo) + kReady48kMono, 2, true},
        LinesCase{"audio-44k", kReady44kStereo, 1, true},
        LinesCase{"audio-dropped-silently", "", 0, false},
        LinesCase{"audio-copy-fails", "copy pcm err -12345\ncopy pcm err 7\n", 0, false},
        // Every buffer tries again while no converter can be made.
        LinesCase{"audio-converter-declined", std::string(kReady48kStereo) + kReady48kStereo + kReady48kStereo, 3, false},
        LinesCase{"audio-converter-error",
                  std::string(kReady48kStereo) + "convert err resampler state corrupt:\nbad phase\n"
                                                 "convert err resampler state corrupt:\nbad phase\n",
                  1, false},
        LinesCase{"audio-converter-error-no-object",
                  std::string(kReady48kStereo) + "convert err ?\nconvert err ?\n", 1, false}),
    scenario::CaseName());

}  // namespace
