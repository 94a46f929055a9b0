// The converter and its two peers behind one push interface, for the side-by-side
// benchmark: each takes interleaved stereo f32 in the program's 10 ms pieces and appends
// 16 kHz mono s16. Single-threaded: a contender belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/convert/kernel_path.h"

class Contender {
 public:
  virtual ~Contender() = default;
  virtual std::string name() const = 0;
  // Converts `frames` stereo frames and appends what comes out to `out`.
  virtual void push(const float* stereo, std::uint32_t frames, std::vector<std::int16_t>& out) = 0;
};

// Ours, the way the program drives it: each buffer copied into a fresh PCM buffer (the
// intake), a fresh output buffer, one convert() call.
std::unique_ptr<Contender> makeOurs(double rateHz, KernelPath path);
// soxr at its high-quality setting (20-bit, no dither into s16).
std::unique_ptr<Contender> makeSoxrHq(double rateHz);
// speexdsp at quality 5, its default, rounded to s16 with saturation.
std::unique_ptr<Contender> makeSpeex5(double rateHz);
// Known to alias, so the bench can show its alias measurement sees aliasing: speexdsp at
// quality 0 (a short filter), and taking the nearest earlier input frame with no filter.
std::unique_ptr<Contender> makeSpeex0(double rateHz);
std::unique_ptr<Contender> makeUnfilteredPick(double rateHz);
