// A secondary source's buffer on its own, driven chunk by chunk: priming, the pacer's
// samples left bit-exact, running dry and coming back, bursts on either side kept whole,
// memory bounded.
// The drift itself, on scripted clocks over an hour, is in sink_mixer_test.cpp.
#include "platform/pulse/drift_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace pulse {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kChunk = 480;  // 10 ms
const double kTargetFrames = DriftBuffer::kTargetFillSeconds * kRate;
const double kFadeFrames = DriftBuffer::kFadeSeconds * kRate;
const double kStartOvershootFrames = DriftBuffer::kPrimeOvershootSeconds * kRate;

// A buffer fed and drawn in whole chunks, as the tests script it.
struct Rig {
  explicit Rig(std::uint32_t channelCount = 2) : channels(channelCount), buffer(DriftBuffer::make(channels, kRate)) {}
  // `frames` frames with every sample of channel c at level(c).
  void push(std::size_t frames, float level = 0.5f) {
    std::vector<float> in(frames * channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = level * static_cast<float>(1 + i % channels);
    buffer->push(in.data(), frames);
  }
  // The buffer's contribution to a chunk of `pacer` samples.
  std::vector<float> mix(std::size_t frames = kChunk, float pacer = 0.0f) {
    std::vector<float> out(frames * channels, pacer);
    buffer->addInto(out.data(), frames);
    return out;
  }
  // `chunks` 10 ms chunks in, and as many out, in turn, as two devices on one clock; the
  // last chunk out.
  std::vector<float> steady(int chunks, float level = 0.5f) {
    std::vector<float> out;
    for (int chunk = 0; chunk < chunks; ++chunk) {
      push(kChunk, level);
      out = mix();
    }
    return out;
  }
  std::uint32_t channels;
  std::unique_ptr<DriftBuffer> buffer;
};

// The largest change from one frame to the next on channel 0: a click is a jump.
float largestStep(const std::vector<float>& frames, std::uint32_t channels, float before) {
  float largest = 0.0f;
  for (std::size_t i = 0; i < frames.size(); i += channels) {
    largest = std::max(largest, std::fabs(frames[i] - before));
    before = frames[i];
  }
  return largest;
}

TEST(DriftBuffer, IsNotMadeForWhatItCannotServe) {
  struct Case { std::uint32_t channels; double rateHz; bool made; };
  const Case cases[] = {{2, 48000.0, true},  {1, 44100.0, true}, {DriftBuffer::kMaxChannels, 48000.0, true},
                        {0, 48000.0, false}, {DriftBuffer::kMaxChannels + 1, 48000.0, false},
                        {2, 0.0, false},     {2, -48000.0, false}, {2, std::nan(""), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DriftBuffer::make(c.channels, c.rateHz) != nullptr, c.made) << c.channels << " ch " << c.rateHz << " Hz";
  }
}

TEST(DriftBuffer, IsHeardOnlyOnceItHoldsItsTargetBeyondTheChunkDrawn) {
  // Pacer chunks of several sizes; the source delivers 10 ms at a time, one chunk per
  // pacer chunk, and nothing is consumed while it primes.
  for (std::size_t pacerChunk : {std::size_t{256}, kChunk, std::size_t{1024}}) {
    Rig rig;
    std::size_t held = 0;
    for (int step = 0; step < 20; ++step) {
      rig.push(kChunk);
      held += kChunk;
      const std::vector<float> out = rig.mix(pacerChunk);
      const bool added = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
      const bool primed = static_cast<double>(held) >= kTargetFrames + static_cast<double>(pacerChunk);
      ASSERT_EQ(added, primed) << "pacer chunk " << pacerChunk << ", " << held << " frames delivered";
      if (primed) break;
    }
    EXPECT_TRUE(rig.buffer->heard());
  }
}

TEST(DriftBuffer, LeavesThePacersSamplesBitExactWhereItHasNothingToAdd) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pacerValues[] = {0.0f, -0.0f, 1e-40f, -1e-40f, 1.0f, -1.0f, 0.3f, nan,
                               std::numeric_limits<float>::infinity()};
  // While priming, and while running on a source of exact zeros of either sign.
  for (float sourceLevel : {0.0f, -0.0f}) {
    Rig rig;
    for (int step = 0; step < 50; ++step) {
      rig.push(kChunk, sourceLevel);
      for (float pacer : pacerValues) {
        for (float v : rig.mix(kChunk / 10, pacer)) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(pacer)) << "step " << step;
        }
      }
    }
    EXPECT_TRUE(rig.buffer->heard());  // the zeros were mixed, not skipped by priming
  }
}

TEST(DriftBuffer, KeepsEachChannelsLevel) {
  // 1 and 2 channels have paths of their own; 3 takes the general one.
  for (std::uint32_t channels : {1u, 2u, 3u}) {
    Rig rig(channels);
    const std::vector<float> out = rig.steady(100, 0.125f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], 0.125f * static_cast<float>(1 + i % channels), 1e-6f) << channels << " channels";
    }
  }
}

TEST(DriftBuffer, RunningDryFadesOutAndPrimesAgainWhenAudioReturns) {
  Rig rig;
  std::vector<float> out = rig.steady(100);
  // The device stops: the cushion is played out, then the level falls no faster than the
  // fade allows (a straight fade over kFadeSeconds), down to silence.
  const float fullLevel = out[0];
  float previous = out[out.size() - 2];
  for (int step = 0; step < 10; ++step) {
    out = rig.mix();
    EXPECT_LE(largestStep(out, 2, previous), fullLevel / kFadeFrames * 1.001) << "step " << step;
    previous = out[out.size() - 2];
  }
  EXPECT_EQ(previous, 0.0f);
  EXPECT_EQ(rig.buffer->dryOuts(), 1u);
  EXPECT_FALSE(rig.buffer->heard());
  // The device resumes: heard again, fading in, back at full level.
  out = rig.steady(100);
  EXPECT_TRUE(rig.buffer->heard());
  EXPECT_NEAR(out[0], fullLevel, 1e-6f);
  EXPECT_EQ(rig.buffer->dryOuts(), 1u);
}

// Frames' worth of the source's level heard in `out` (channel 0): a fade counts in part.
double framesHeard(const std::vector<float>& out, std::uint32_t channels, float level) {
  double sum = 0.0;
  for (std::size_t i = 0; i < out.size(); i += channels) sum += out[i];
  return sum / level;
}

TEST(DriftBuffer, ABurstLosesNothingAndItsExcessGoesInTheSourcesNextSilence) {
  Rig rig;
  rig.steady(100);
  std::vector<float> out = rig.mix();
  const float fullLevel = out[0];
  rig.push(10 * kChunk);  // 100 ms at once, as after a stall upstream
  std::optional<double> heldRatio;
  for (int step = 0; step < 20; ++step) {
    rig.push(kChunk);
    out = rig.mix();
    // Played on at full level, with no cut and no fade, 100 ms behind...
    EXPECT_NEAR(*std::min_element(out.begin(), out.end(), [](float a, float b) { return a < b; }), fullLevel, 1e-6f);
    // ...and the burst teaches the clock's controller nothing: it holds still.
    if (!heldRatio) heldRatio = rig.buffer->ratio();
    EXPECT_EQ(rig.buffer->ratio(), *heldRatio) << "step " << step;
  }
  EXPECT_NEAR(rig.buffer->fillFrames(), kTargetFrames + 10 * kChunk, kChunk);
  // The source falls silent: its next silence takes the excess out, and nothing it played
  // was lost.
  rig.steady(20, 0.0f);
  EXPECT_NEAR(rig.buffer->fillFrames(), kTargetFrames, kChunk / 2);
  EXPECT_NEAR(static_cast<double>(rig.buffer->silenceSkipped()), 10 * kChunk, kChunk / 2);
  EXPECT_EQ(rig.buffer->framesLost(), 0u);
  EXPECT_EQ(rig.buffer->dryOuts(), 0u);
}

TEST(DriftBuffer, APrimedBacklogLetsGoOfSilenceOnly) {
  // What a stalled or newly woken source delivers at once: where it starts, and whether
  // it fades in. The fill after the first chunk tells how much was let go.
  struct Case {
    const char* name;
    std::size_t silentFrames, soundingFrames;  // the backlog: silence, then sound
    double fillAtMost, fillAtLeast;            // after the first 10 ms chunk drawn
    bool fadesIn;
  };
  const double startMost = kTargetFrames + kStartOvershootFrames + 1;
  const Case cases[] = {
      {"silence only: starts at the target", 30 * kChunk, 0, startMost, kTargetFrames, false},
      {"sound only: all of it is kept", 0, 30 * kChunk, 29 * kChunk, 29 * kChunk - 2, true},
      {"silence, then a woken device's first sound: starts at the onset, at full level", 20 * kChunk, 10 * kChunk,
       9 * kChunk + 1, 9 * kChunk - 1, false},
      {"a short sound at the end: the usual start", 30 * kChunk, 20, startMost, kTargetFrames, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.push(c.silentFrames, 0.0f);
    rig.push(c.soundingFrames);
    const std::vector<float> out = rig.mix();
    EXPECT_TRUE(rig.buffer->heard()) << c.name;
    EXPECT_LE(rig.buffer->fillFrames(), c.fillAtMost) << c.name;
    EXPECT_GE(rig.buffer->fillFrames(), c.fillAtLeast) << c.name;
    if (c.soundingFrames >= kChunk) {
      // The first frame drawn is the sound's: faded in from nothing, or its onset as it was.
      EXPECT_EQ(out[0] < 0.5f * 0.1f, c.fadesIn) << c.name << ": first frame " << out[0];
    }
    EXPECT_EQ(rig.buffer->framesLost(), 0u) << c.name;
  }
}

TEST(DriftBuffer, ThePacersBacklogInOneChunkAfterAStallSharedWithTheSourceLosesNothing) {
  // Both devices stop for 1 s; then the pacer's backlog comes as a few big chunks (170 ms
  // each, as the backend joins them) and the source's in its 10 ms pieces, before, after or
  // between them. The source runs dry where the pacer's chunk outruns it, and its audio
  // comes in later, whole.
  enum class Order { kPacerFirst, kSourceFirst, kInterleaved };
  for (Order order : {Order::kPacerFirst, Order::kSourceFirst, Order::kInterleaved}) {
    Rig rig;
    double heard = 0.0, delivered = 0.0;
    const auto steadyChunk = [&](float level) {
      rig.push(kChunk, level);
      if (level != 0.0f) delivered += kChunk;
      heard += framesHeard(rig.mix(), 2, 0.5f);
    };
    for (int step = 0; step < 100; ++step) steadyChunk(0.5f);
    constexpr std::size_t kPacerPiece = 8192;
    std::size_t sourceOwed = 100, pacerOwed = 100 * kChunk;
    const auto pushSource = [&](std::size_t chunks) {
      for (; chunks > 0 && sourceOwed > 0; --chunks, --sourceOwed) {
        rig.push(kChunk);
        delivered += kChunk;
      }
    };
    const auto drawPacer = [&] {
      const std::size_t frames = std::min(kPacerPiece, pacerOwed);
      pacerOwed -= frames;
      heard += framesHeard(rig.mix(frames), 2, 0.5f);
    };
    if (order == Order::kSourceFirst) pushSource(100);
    while (pacerOwed > 0) {
      if (order == Order::kInterleaved) pushSource(17);
      drawPacer();
    }
    pushSource(100);
    for (int step = 0; step < 100; ++step) steadyChunk(0.5f);  // then on as before
    // A silence long enough to play out what is still held, and to catch up in.
    for (int step = 0; step < 150; ++step) steadyChunk(0.0f);
    // Everything delivered was heard, but half a fade at each start and dry-out (and the
    // interpolator's frames at each start), give or take what the ratio's corrections (at
    // most 1000 ppm) made of it. Before, such a stall lost some 800 ms of it.
    const double startsAndStops = 1.0 + 2.0 * static_cast<double>(rig.buffer->dryOuts());
    EXPECT_NEAR(heard, delivered, startsAndStops * (kFadeFrames / 2 + 4) + delivered * 1e-3)
        << static_cast<int>(order);
    EXPECT_EQ(rig.buffer->framesLost(), 0u);
    EXPECT_NEAR(rig.buffer->fillFrames(), kTargetFrames, kChunk / 2) << static_cast<int>(order);
  }
}

// The pacer's 20 ms fragment drawn in two pieces: the server sends it so where its ring
// wraps (each piece its own callback), or the first piece is all the other sinks cover yet
// and the rest stays held back (then the rest is said to be owed). When the source's next
// chunk is in before the pacer's (their phase moved a little: an ordinary state, not a
// burst), the first piece drawn alone leaves nearly the whole fill: that must not count as
// a burst, whose excess the source's next silence would lose, shifting it 30-40 ms early
// against the pacer (seen after a 1 s pause of the program).
TEST(DriftBuffer, AFragmentDrawnInPiecesIsNoBurst) {
  constexpr std::size_t kFragment = 960;
  struct Case {
    const char* name;
    std::size_t firstPiece;
    bool restOwed;
  };
  const Case cases[] = {
      {"two callbacks where the server's ring wraps", 183, false},
      {"a few frames covered, the rest held back", 8, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    for (int step = 0; step < 100; ++step) {  // silence first: it starts at its cushion
      rig.push(kFragment, 0.0f);
      rig.mix(kFragment);
    }
    rig.push(kFragment, 0.0f);  // from here on the source's chunk comes in before the pacer's
    for (int step = 0; step < 100; ++step) {
      rig.push(kFragment, step < 50 ? 0.5f : 0.0f);  // half a second of sound, then silence
      std::vector<float> out(kFragment * rig.channels, 0.0f);
      rig.buffer->addInto(out.data(), c.firstPiece, c.restOwed ? kFragment - c.firstPiece : 0);
      rig.buffer->addInto(out.data() + c.firstPiece * rig.channels, kFragment - c.firstPiece);
    }
    EXPECT_EQ(rig.buffer->silenceSkipped(), 0u) << c.name;
    EXPECT_EQ(rig.buffer->dryOuts(), 0u) << c.name;
    // The fill is where the phase put it, a fragment above the cushion, give or take what
    // the controller has taken back of it in the second.
    EXPECT_NEAR(rig.buffer->fillFrames(), kTargetFrames + kFragment, kFragment / 4) << c.name;
  }
}

// After a stall the pacer's backlog (1.34 s) is drawn as one chunk, and the source's next
// chunk happens to be in already. That one look at a fill a chunk high is one look: it
// must not swing the clock's controller as if the fill had stood there for 1.34 s (it went
// to its 1000 ppm limit for seconds, shifting the source a millisecond a second).
TEST(DriftBuffer, ABacklogDrawnAsOneChunkCountsAsOneLook) {
  constexpr std::size_t kFragment = 960;
  constexpr std::size_t kBacklog = 67 * kFragment;
  Rig rig;
  for (int step = 0; step < 500; ++step) {  // 10 s, starting from silence: settled at its cushion
    rig.push(kFragment, step < 100 ? 0.0f : 0.5f);
    rig.mix(kFragment);
  }
  const double settled = rig.buffer->ratio();
  for (std::size_t frames = 0; frames < kBacklog + kFragment; frames += kFragment) rig.push(kFragment);
  rig.mix(kBacklog);
  rig.mix(kFragment);  // the pacer's next, whose source chunk came early
  double furthest = 0.0;
  for (int step = 0; step < 100; ++step) {
    rig.push(kFragment);
    rig.mix(kFragment);
    furthest = std::max(furthest, std::fabs(rig.buffer->ratio() - settled));
  }
  EXPECT_LT(furthest * 1e6, 100.0) << "ppm off the settled ratio after one high look";
  EXPECT_EQ(rig.buffer->framesLost(), 0u);
}

TEST(DriftBuffer, HoldsNoMoreThanItsStoreWhateverArrives) {
  const double storeFrames = DriftBuffer::kStoreSeconds * kRate;
  Rig rig;
  std::uint64_t pushed = 0;
  for (int step = 0; step < 1000; ++step) {  // 10 s with no pacer chunk at all
    rig.push(kChunk);
    pushed += kChunk;
    ASSERT_LE(rig.buffer->fillFrames(), storeFrames);
  }
  EXPECT_EQ(rig.buffer->framesLost(), pushed - static_cast<std::uint64_t>(rig.buffer->fillFrames()));
  rig.push(static_cast<std::size_t>(3 * storeFrames));  // one chunk larger than the store
  EXPECT_LE(rig.buffer->fillFrames(), storeFrames);
  rig.mix();
  EXPECT_TRUE(rig.buffer->heard());
  EXPECT_LE(rig.buffer->fillFrames(), storeFrames);
}

// What the server lost of this source in a stall goes in as silence before the audio that
// came after it, not after it and not over it: the source stays on its timeline. The audio
// on each side keeps its own level (0.25 before the stall, 0.5 after).
TEST(DriftBufferLoss, SilenceGoesInBeforeTheAudioThatFollowedTheGap) {
  struct Case {
    std::size_t lost;
    std::size_t after;  // frames held that came after the gap
  };
  for (const Case c : {Case{4800, 9600}, Case{960, 480}, Case{24000, 19200}}) {
    Rig rig;
    rig.steady(50, 0.25f);  // running: half a second at one level
    rig.push(c.after, 0.5f);  // the stall's backlog, after the gap
    rig.buffer->insertSilence(c.lost, c.after);
    // The pacer lost as much and draws its fill and its held audio in one piece (as the
    // capture stream does): the rest of the 0.25 audio, the zeros, then the 0.5 audio.
    std::vector<float> out = rig.mix(c.lost + c.after);
    const std::vector<float> cushion = rig.mix(static_cast<std::size_t>(kTargetFrames));  // what it kept back
    out.insert(out.end(), cushion.begin(), cushion.end());
    std::size_t zeros = 0;
    std::size_t lastQuiet = 0;
    std::size_t firstLoud = 0;
    for (std::size_t frame = 0; frame < out.size() / 2; ++frame) {
      const float sample = out[frame * 2];
      if (sample > 0.2f && sample < 0.3f) lastQuiet = frame;
      if (sample >= 0.45f && firstLoud == 0) firstLoud = frame;
      if (sample == 0.0f && firstLoud == 0) ++zeros;
    }
    // Interpolated edges, and the ratio's correction (up to 1000 ppm), blur the count a little.
    EXPECT_NEAR(static_cast<double>(zeros), static_cast<double>(c.lost), 6.0 + 0.001 * static_cast<double>(c.lost))
        << c.lost << " lost";
    EXPECT_GT(firstLoud, lastQuiet) << "the audio after the gap was not kept after it";
    EXPECT_EQ(rig.buffer->framesLost(), 0u);
  }
}

}  // namespace
}  // namespace pulse
