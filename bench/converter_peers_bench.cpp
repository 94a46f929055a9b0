// Our converter side by side with soxr (high quality) and speexdsp (quality 5): the same
// stereo f32 signal, cut into the same 10 ms buffers, in the same run. The machine is
// shared, so speed is only ever a ratio between contenders timed in alternation; each
// round times every contender once and the ratios are taken per round. Then the quality
// of each, measured with tones as the converter tests do, next to two contenders known to
// alias so the alias figure is seen to catch aliasing.
//
// Run: build/bench/converter_peers_bench [rounds [speed|quality]]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "converter_peers.h"
#include "signal_measure.h"

namespace {

constexpr double kSignalSeconds = 2.0;

// Ours on every path this machine runs, then the two peers.
std::vector<std::unique_ptr<Contender>> makeAll(double rate) {
  std::vector<std::unique_ptr<Contender>> all;
  for (KernelPath path : runnableKernelPaths()) all.push_back(makeOurs(rate, path));
  all.push_back(makeSoxrHq(rate));
  all.push_back(makeSpeex5(rate));
  return all;
}

// Speech-like level: a few tones and some noise, well inside full scale.
std::vector<float> testSignal(double rate) {
  const auto frames = static_cast<std::size_t>(rate * kSignalSeconds);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  std::vector<float> stereo(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double tones = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t);
    stereo[2 * i] = static_cast<float>(tones) + noise(random);
    stereo[2 * i + 1] = static_cast<float>(0.5 * tones) + noise(random);
  }
  return stereo;
}

std::vector<std::int16_t> run(Contender& c, const std::vector<float>& stereo, double rate) {
  const auto chunk = static_cast<std::uint32_t>(rate / 100);
  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(16000 * kSignalSeconds) + 1024);
  for (std::size_t start = 0; start < stereo.size() / 2; start += chunk) {
    const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, stereo.size() / 2 - start));
    c.push(stereo.data() + 2 * start, frames, out);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void speed(double rate, int rounds) {
  const std::vector<float> stereo = testSignal(rate);
  auto all = makeAll(rate);
  for (auto& c : all) run(*c, stereo, rate);  // warm caches and tables
  std::vector<std::vector<double>> seconds(all.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      run(*all[i], stereo, rate);
      seconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::printf("\n%.0f Hz stereo f32 -> 16 kHz mono s16, 10 ms buffers, %d rounds of %.0f s of audio\n", rate, rounds,
              kSignalSeconds);
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::printf("  %-14s %8.0f x real time (median)\n", all[i]->name().c_str(), kSignalSeconds / median(seconds[i]));
  }
  const std::size_t peers = 2, ours = all.size() - peers;
  for (std::size_t o = 0; o < ours; ++o) {
    for (std::size_t p = ours; p < all.size(); ++p) {
      std::vector<double> ratio;
      for (int r = 0; r < rounds; ++r) ratio.push_back(seconds[p][r] / seconds[o][r]);
      std::printf("  %-14s speed vs %-9s %.2f (range %.2f..%.2f)\n", all[o]->name().c_str(), all[p]->name().c_str(),
                  median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                  *std::max_element(ratio.begin(), ratio.end()));
    }
  }
}

using Maker = std::function<std::unique_ptr<Contender>()>;

// The quality table's rows: ours on every path, the two peers, and two contenders known to
// alias, which show that the alias measurement sees aliasing when there is some.
std::vector<Maker> qualityMakers(double rate) {
  std::vector<Maker> makers;
  for (KernelPath path : runnableKernelPaths()) makers.push_back([rate, path] { return makeOurs(rate, path); });
  makers.push_back([rate] { return makeSoxrHq(rate); });
  makers.push_back([rate] { return makeSpeex5(rate); });
  makers.push_back([rate] { return makeSpeex0(rate); });
  makers.push_back([rate] { return makeUnfilteredPick(rate); });
  return makers;
}

// Tones through a fresh contender, on both channels; the first 100 ms of output are
// skipped so every contender's filter has settled.
std::vector<double> tonesThrough(const Maker& make, double rate, const std::vector<double>& hz, double amplitude,
                                 double seconds) {
  std::vector<float> stereo(2 * static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
    double v = 0.0;
    for (double f : hz) v += amplitude * std::sin(2 * M_PI * f * static_cast<double>(i) / rate);
    stereo[2 * i] = stereo[2 * i + 1] = static_cast<float>(v);
  }
  const auto contender = make();
  return measure::tail(run(*contender, stereo, rate), 1600);
}

// Where a tone at `hz` lands at 16 kHz.
double aliasOf(double hz) { return std::fabs(hz - 16000.0 * std::round(hz / 16000.0)); }

constexpr double kCompanionHz = 1234.0;

// The alias of a stop-band tone relative to that tone, below what s16 can hold as a level:
// a loud in-band companion tone makes the rounding error noise-like instead of a pattern
// tied to the alias, and a joint fit over 1 s picks the alias out of that noise (about
// 30 dB below the s16 noise floor). Frequencies whose alias falls on DC, the companion or
// the output's Nyquist are not measured.
double aliasDb(const Maker& make, double rate, double hz) {
  const double amplitude = 0.45;
  const std::vector<double> y = tonesThrough(make, rate, {kCompanionHz, hz}, amplitude, 1.1);
  const double a = measure::fitSines(y, 16000, {kCompanionHz, aliasOf(hz)})[1].amplitude;
  return 20 * std::log10(std::max(a, 1e-12) / (amplitude * measure::kFullScale));
}

bool aliasMeasurable(double hz) {
  const double alias = aliasOf(hz);
  return alias > 50 && alias < 7950 && std::fabs(alias - kCompanionHz) > 50;
}

void quality(double rate) {
  std::printf("\n%.0f Hz quality, stop-band tones every 250 Hz from 8.5 to 23.5 kHz:\n"
              "  alias: worst alias relative to its tone (fit below s16 resolution, at that tone's frequency)\n"
              "  s16 power: worst output power of a full-scale stop-band tone (-inf: every alias rounds to 0)\n"
              "  level 100 Hz-7 kHz, SINAD -6 dBFS 997 Hz\n", rate);
  for (const Maker& make : qualityMakers(rate)) {
    double alias = -HUGE_VAL, aliasHz = 0, power = -HUGE_VAL, low = 1e9, high = -1e9;
    for (double f = 8500; f <= std::min(23500.0, 0.49 * rate); f += 250) {
      power = std::max(power, measure::powerDbfs(tonesThrough(make, rate, {f}, 1.0, 0.3)));
      if (!aliasMeasurable(f)) continue;
      const double db = aliasDb(make, rate, f);
      if (db > alias) alias = db, aliasHz = f;
    }
    for (double f : {100.0, 500.0, 997.0, 2000.0, 4000.0, 5500.0, 6500.0, 7000.0}) {
      const double a = measure::fitSines(tonesThrough(make, rate, {f}, 0.5, 0.4), 16000, {f})[0].amplitude;
      const double db = 20 * std::log10(a / (0.5 * measure::kFullScale));
      low = std::min(low, db);
      high = std::max(high, db);
    }
    const double sinad = measure::sinadDb(tonesThrough(make, rate, {997}, 0.5, 1.1), 16000, 997);
    std::printf("  %-14s alias %7.1f dB (%5.0f Hz)  s16 power %7.1f dBFS  level %+.3f..%+.3f dB (%.3f p-p)  SINAD %.2f dB\n",
                make()->name().c_str(), alias, aliasHz, power, low, high, high - low, sinad);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const std::string part = argc > 2 ? argv[2] : "";
  if (part != "quality") {
    for (double rate : {48000.0, 44100.0}) speed(rate, rounds);
  }
  if (part != "speed") {
    for (double rate : {48000.0, 44100.0}) quality(rate);
  }
  return 0;
}
