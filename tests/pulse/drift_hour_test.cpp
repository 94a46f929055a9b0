// A second sink whose clock runs 300 ppm fast, or slow, against the pacer, for an hour of
// audio (six minutes in sanitizer builds), delivering in bursts. Its buffer must stay
// bounded and never starve, and what comes out must be its audio unharmed: a 1 kHz tone
// at its level, clean, at its pitch; clicks no more than 50 ms late.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "mixer_rig.h"
#include "sine_fit.h"

namespace pulse_test {
namespace {

constexpr double kHourSeconds = TAP_SANITIZED ? 360.0 : 3600.0;
// The loop spends a new source's first 3 minutes learning its drift, with a quicker and
// less steady hand; the band and the tone are held to their figures after that.
constexpr double kSettleSeconds = 180.0;
constexpr std::size_t kBlockFrames = 4800;
constexpr double kToneHz = 1000.0, kToneAmplitude = 0.5;

struct Case {
  const char* name;
  DeviceScript pacer, source;
};

// 10 ms chunks up to 3 ms late, the source's cut ±1 ms and one chunk in ten held back and
// sent with the next; or, as PipeWire delivers with a 1024-frame quantum, 21.3 ms chunks.
const Case kCases[] = {
    {"300 ppm fast, 10 ms bursts", {0.0, 0.010, 0.003, 0.0, 0.0, 7}, {300.0, 0.010, 0.003, 0.001, 0.1, 8}},
    {"300 ppm slow, 10 ms bursts", {0.0, 0.010, 0.003, 0.0, 0.0, 7}, {-300.0, 0.010, 0.003, 0.001, 0.1, 8}},
    {"300 ppm slow, 1024-frame quanta", {0.0, 1024 / kRateHz, 0.003, 0.0, 0.0, 9},
     {-300.0, 1024 / kRateHz, 0.003, 0.001, 0.0, 10}},
};

// The tone is recorded over 15 s at a quarter, half and three quarters of the settled time
// before the last minute, and over the last minute.
struct Stretch {
  std::uint64_t firstFrame, endFrame;
  std::vector<float> tone;
};

std::vector<Stretch> stretches() {
  std::vector<Stretch> all;
  const auto add = [&](double startSeconds, double seconds) {
    const auto first = static_cast<std::uint64_t>(startSeconds * kRateHz);
    all.push_back({first, first + static_cast<std::uint64_t>(seconds * kRateHz), {}});
  };
  const double settledSeconds = kHourSeconds - 60.0 - kSettleSeconds;
  for (double fraction : {0.25, 0.5, 0.75}) add(kSettleSeconds + fraction * settledSeconds, 15.0);
  add(kHourSeconds - 60.0, 60.0);
  return all;
}

// What is measured, each held to its requirement in the test.
struct Figures {
  double leastCushionMs = 1e9, mostCushionMs = 0.0, cushionSumMs = 0.0;
  std::size_t cushionLooks = 0;
  double worstLevelErrorDb = 0.0, worstThdPlusNoiseDb = -1e9, worstPitchErrorPpm = 0.0;
  double leastDelayMs = 1e9, mostDelayMs = 0.0;
  std::size_t clicks = 0, clicksPlayed = 0, blocks = 0;
};

// How late a click found at output frame `frame` came out: against the newest click the
// source produced before it (clicks are a second apart, the delay far less than that), at
// frame rate/2 of each second of the source's clock.
double clickDelayMs(std::size_t frame, double sourceRateHz) {
  const double outSeconds = static_cast<double>(frame) / kRateHz;
  const double second = std::floor((outSeconds * sourceRateHz - kRateHz / 2) / kRateHz);
  return (outSeconds - (second * kRateHz + kRateHz / 2) / sourceRateHz) * 1e3;
}

void measureTone(const std::vector<float>& tone, double expectedHz, Figures& figures) {
  for (std::size_t at = 0; at + kBlockFrames <= tone.size(); at += kBlockFrames) {
    const SineFit fit = fitSine(tone.data() + at, kBlockFrames, 1, kRateHz, expectedHz);
    figures.worstLevelErrorDb = std::max(figures.worstLevelErrorDb, std::fabs(fit.levelErrorDb(kToneAmplitude)));
    figures.worstThdPlusNoiseDb = std::max(figures.worstThdPlusNoiseDb, fit.thdPlusNoiseDb());
    const double pitchErrorPpm = std::fabs(fit.frequencyHz / expectedHz - 1) * 1e6;
    figures.worstPitchErrorPpm = std::max(figures.worstPitchErrorPpm, pitchErrorPpm);
    ++figures.blocks;
  }
}

Figures runAnHour(const Case& c) {
  MixerRig rig(c.pacer);
  rig.join(SourceScript{1, c.source, kToneHz, kToneAmplitude, 0.5f});
  const double sourceRateHz = kRateHz * (1 + c.source.ppm * 1e-6);
  Figures figures;
  ClickFinder clicks(0.25f, 2000);
  std::vector<Stretch> recorded = stretches();
  // A little past the hour: the last pacer chunk is delivered after its last frame.
  rig.runUntil(kHourSeconds + 0.1, [&](std::uint64_t first, const float* frames, std::size_t count) {
    if (static_cast<double>(first) >= kSettleSeconds * kRateHz) {
      const double cushionMs = rig.mixer().source(1)->fillFrames() / kRateHz * 1e3;
      figures.leastCushionMs = std::min(figures.leastCushionMs, cushionMs);
      figures.mostCushionMs = std::max(figures.mostCushionMs, cushionMs);
      figures.cushionSumMs += cushionMs;
      ++figures.cushionLooks;
    }
    for (Stretch& stretch : recorded) {
      for (std::uint64_t frame = std::max(first, stretch.firstFrame); frame < std::min(first + count, stretch.endFrame);
           ++frame) {
        stretch.tone.push_back(frames[(frame - first) * kChannels]);
      }
    }
    for (std::size_t click : clicks.feed(frames + 1, count, kChannels)) {
      const double delayMs = clickDelayMs(click, sourceRateHz);
      figures.leastDelayMs = std::min(figures.leastDelayMs, delayMs);
      figures.mostDelayMs = std::max(figures.mostDelayMs, delayMs);
      ++figures.clicks;
    }
  });
  for (const Stretch& stretch : recorded) measureTone(stretch.tone, kToneHz * (1 + c.source.ppm * 1e-6), figures);
  // Every click the source played up to 0.1 s before the end, heard.
  const double lastPlayed = std::floor(((kHourSeconds - 0.1) * sourceRateHz - kRateHz / 2) / kRateHz);
  figures.clicksPlayed = static_cast<std::size_t>(lastPlayed) + 1;
  EXPECT_EQ(rig.mixer().source(1)->dryOuts(), 0u);
  EXPECT_EQ(rig.mixer().source(1)->framesLost(), 0u);
  EXPECT_EQ(rig.mixer().source(1)->silenceSkipped(), 0u);  // no burst, so nothing to catch up
  return figures;
}

TEST(DriftOverAnHour, ASecondSinkRunningFastOrSlowStaysBoundedCleanAndOnTime) {
  const double targetMs = pulse::DriftBuffer::kTargetFillSeconds * 1e3;
  for (const Case& c : kCases) {
    const Figures f = runAnHour(c);
    const double meanCushionMs = f.cushionSumMs / static_cast<double>(f.cushionLooks);
    const std::string figures = (testing::Message() << c.name << ": cushion " << f.leastCushionMs << ".."
                                                    << f.mostCushionMs << " ms (mean " << meanCushionMs
                                                    << "), level " << f.worstLevelErrorDb
                                                    << " dB, THD+N " << f.worstThdPlusNoiseDb << " dB, pitch "
                                                    << f.worstPitchErrorPpm << " ppm, delay " << f.leastDelayMs
                                                    << ".." << f.mostDelayMs << " ms, " << f.clicks << " clicks")
                                    .GetString();
    std::cout << figures << "\n";
    SCOPED_TRACE(figures);
    // Bounded and never starving: the cushion absorbs a 20 ms burst either way around its
    // target, and on average sits at the target, within a tenth of that swing.
    EXPECT_GT(f.leastCushionMs, targetMs - 20.0);
    EXPECT_LT(f.mostCushionMs, targetMs + 20.0);
    EXPECT_NEAR(meanCushionMs, targetMs, 2.0);
    // The tone as it was played: within 0.1 dB, THD+N below -60 dB in every 0.1 s block
    // (the pitch found afresh in each, as an analyser's tracking notch does), and its pitch
    // within 0.05 %, half the smallest difference a listener hears at 1 kHz (about 0.1 %).
    EXPECT_EQ(f.blocks, 1050u);  // 105 s of it
    EXPECT_LT(f.worstLevelErrorDb, 0.1);
    EXPECT_LT(f.worstThdPlusNoiseDb, -60.0);
    EXPECT_LT(f.worstPitchErrorPpm, 500.0);
    // Every click heard, none more than 50 ms after it was played.
    EXPECT_EQ(f.clicks, f.clicksPlayed);
    EXPECT_GT(f.leastDelayMs, 0.0);
    EXPECT_LT(f.mostDelayMs, 50.0);
  }
}

}  // namespace
}  // namespace pulse_test
