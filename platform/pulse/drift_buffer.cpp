// A secondary source's audio, from its own clock onto the pacer's.
//
//   source chunks ──(1) store──► [ history | fill ahead of the read position ]
//                                            │                    │
//                       (2) fill, low-passed ┴─► PI controller ─► ratio (1 ± 1000 ppm)
//                                                                 │
//   pacer chunk ◄──(5) add where non-zero ◄──(4) fade ◄──(3) 6-point interpolator
//
// 1. Chunks are copied into a fixed store (3 s); only when it is full do the oldest go.
//    Nothing grows, and nothing that fits is let go unless it is silence: a burst's excess
//    waits for the source's next silence at the read position, which is then skipped.
// 2. At each pacer chunk the fill it will leave (the cushion against the next chunk) is
//    low-passed: chunks arrive in 10 or 20 ms bursts and the two clocks' chunks interleave
//    unevenly, so the raw fill jumps by a chunk from one look to the next. The drift itself
//    only shows as a chunk more (or fewer) than usual every chunk / drift (33 s for 10 ms
//    at 300 ppm), so no loop can learn it faster than a few of those. A critically damped
//    PI loop turns the smoothed fill's error into the ratio. Its time constant starts at
//    kAcquireLoopSeconds, so a new source's drift is learned before the fill strays far,
//    and lengthens to kLoopSeconds over the first kAcquireSeconds, so the pitch then barely
//    follows the fill's staircase: measured within ±31 ppm for 10 ms chunks and ±182 ppm
//    for 1024-frame quanta, far below the 0.1 % a listener could notice. The integral is
//    the drift itself, kept when the source re-primes: the device's clock is the same. While
//    a burst's excess is held, the loop holds still: the excess is not the clock's doing.
// 3. Each output frame is read at a fractional position by 6-point Lagrange (5th order)
//    interpolation, then the position moves on by the ratio. At 48 kHz its error stays
//    below -80 dB up to 4 kHz and -45 dB at 8 kHz, the top of the band the program keeps;
//    a 4-point cubic gets -52 dB and -32 dB there.
// 4. Gains ramp over kFadeSeconds when the source starts inside a sound or runs dry, so
//    neither clicks. A start at a sound's onset (silence before it) needs no fade.
// 5. A sample is added only where the source's contribution is non-zero: adding 0.0f would
//    turn the pacer's -0.0 into +0.0, and the pacer's own audio must pass bit-exact.
#include "platform/pulse/drift_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace pulse {
namespace {

// Frames the interpolator needs before and after the integer read position.
constexpr std::size_t kHistoryFrames = 2;
constexpr std::size_t kLookaheadFrames = 3;
// The loop's time constant T (step 2): a fill error decays as (1 + t/T) e^(-t/T). A 300 ppm
// clock moves the fill by about 300 ppm * T / e before the loop has learned it: 1.7 ms at
// the start's 15 s; 60 s once settled would be 6.6 ms, too much on top of the bursts.
constexpr double kAcquireLoopSeconds = 15.0;
constexpr double kLoopSeconds = 60.0;
constexpr double kAcquireSeconds = 180.0;
// The raw fill's burst jitter (±10 ms from one look to the next) is averaged over this
// share of T: long enough to hide it, short enough to leave the loop well damped.
constexpr double kSmoothingPerLoop = 0.25;
// What one look at the fill counts for at most: a few of the pacer's usual chunks (10 to
// 43 ms), so that a backlog drawn as one chunk counts as the one look it is.
constexpr double kLongestLookSeconds = 0.1;
constexpr double kMaxCorrection = DriftBuffer::kMaxCorrectionPpm * 1e-6;

// Lagrange weights for the point t in [0, 1) past frame 0, over frames -2..3: w_j is the
// product of (t - k) over the other frames k, divided by the product of (j - k).
inline void lagrangeWeights(float t, float weights[6]) {
  const float d0 = t + 2.0f, d1 = t + 1.0f, d2 = t, d3 = t - 1.0f, d4 = t - 2.0f, d5 = t - 3.0f;
  const float low = d0 * d1 * d2;   // the distances to frames -2, -1 and 0
  const float high = d3 * d4 * d5;  // the distances to frames 1, 2 and 3
  weights[0] = d1 * d2 * high * (-1.0f / 120);
  weights[1] = d0 * d2 * high * (1.0f / 24);
  weights[2] = d0 * d1 * high * (-1.0f / 12);
  weights[3] = low * d4 * d5 * (1.0f / 12);
  weights[4] = low * d3 * d5 * (-1.0f / 24);
  weights[5] = low * d3 * d4 * (1.0f / 120);
}

// Where the reading stands and how it moves: output frame j falls at source position
// fraction + j * step past frame `read` of the store.
struct Reading {
  const float* store;  // interleaved frames; frame `read` - 2 onward is held
  std::size_t read;
  double fraction;
  double step;
};

// Steps 3 and 5 for `frameCount` output frames, with the gain going from gainFrom by
// gainStep per frame. kChannels is the channel count when known when compiled (1 and 2,
// the common cases: the sums then stay in registers), 0 when given as `channels`. Each
// frame's position comes from j * step, not from the one before, so frames do not wait on
// each other.
template <std::size_t kChannels>
void addInterpolated(const Reading& reading, std::size_t channelsAtRunTime, float* out, std::size_t frameCount,
                     float gainFrom, float gainStep) {
  const std::size_t channels = kChannels != 0 ? kChannels : channelsAtRunTime;
  float weights[6];
  float sums[kChannels != 0 ? kChannels : DriftBuffer::kMaxChannels];
  for (std::size_t frame = 0; frame < frameCount; ++frame) {
    const double position = reading.fraction + static_cast<double>(frame) * reading.step;
    const auto whole = static_cast<std::size_t>(position);
    lagrangeWeights(static_cast<float>(position - static_cast<double>(whole)), weights);
    const float* in = reading.store + (reading.read + whole - 2) * channels;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const float* tap = in + channel;
      // Three pairs summed as a tree: a chain of six additions per frame would be the bottleneck.
      sums[channel] = (weights[0] * tap[0] + weights[1] * tap[channels]) +
                      (weights[2] * tap[2 * channels] + weights[3] * tap[3 * channels]) +
                      (weights[4] * tap[4 * channels] + weights[5] * tap[5 * channels]);
    }
    const float gain = gainFrom + gainStep * static_cast<float>(frame + 1);
    float* target = out + frame * channels;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const float added = sums[channel] * gain;
      target[channel] = added != 0.0f ? target[channel] + added : target[channel];
    }
  }
}

}  // namespace

std::unique_ptr<DriftBuffer> DriftBuffer::make(std::uint32_t channels, double rateHz) noexcept {
  if (channels == 0 || channels > kMaxChannels || !(rateHz > 0.0) || rateHz > 1e6) return nullptr;
  // Made inside a libpulse callback: without memory this source is simply not heard. The
  // store is left uninitialised, so the pages a short fill never reaches are never touched.
  const auto storeFrames = static_cast<std::size_t>(std::ceil(kStoreSeconds * rateHz));
  std::unique_ptr<float[]> store(new (std::nothrow) float[storeFrames * channels]);
  if (store == nullptr) return nullptr;
  std::unique_ptr<DriftBuffer> buffer(new (std::nothrow) DriftBuffer(channels, rateHz, std::move(store), storeFrames));
  return buffer;
}

DriftBuffer::DriftBuffer(std::uint32_t channels, double rateHz, std::unique_ptr<float[]> store,
                         std::size_t storeFrames)
    : channels_(channels),
      rateHz_(rateHz),
      targetFrames_(std::round(kTargetFillSeconds * rateHz)),
      catchUpFrames_(std::round(kCatchUpFillSeconds * rateHz)),
      catchUpPatienceFrames_(static_cast<std::size_t>(std::lround(kCatchUpPatienceSeconds * rateHz))),
      fadeFrames_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kFadeSeconds * rateHz)))),
      store_(std::move(store)),
      storeFrames_(storeFrames) {}

bool DriftBuffer::isSilent(std::size_t frame) const {
  const float* samples = store_.get() + frame * channels_;
  return std::all_of(samples, samples + channels_, [](float sample) { return std::fabs(sample) <= kSilentLevel; });
}

double DriftBuffer::fillFrames() const {
  if (state_ == State::kPriming) return static_cast<double>(end_ - begin_);
  return static_cast<double>(end_ - read_) - fraction_;
}

std::size_t DriftBuffer::framesBeyondTarget() const {
  return static_cast<std::size_t>(std::max(0.0, std::floor((fillFrames() - targetFrames_) / ratio())));
}

std::size_t DriftBuffer::nextUnheard() const { return state_ == State::kPriming ? begin_ : read_; }

std::optional<std::ptrdiff_t> DriftBuffer::alignmentOf(const float* frames, std::size_t frameCount,
                                                       double framesSinceLastPush) const noexcept {
  // Candidate places for the chunk's first frame, as store positions (possibly before the
  // store's start): the overlap of chunk and store must hold kMatchFrames frames, not all
  // zero, equal bit for bit. A steady tone matches once per period (a 1 kHz tone every 48
  // frames, so every 20 ms fragment too), so of the places that match, the one nearest to
  // where the time between the two deliveries puts the chunk's end wins.
  const auto first = static_cast<std::ptrdiff_t>(begin_) - static_cast<std::ptrdiff_t>(frameCount);
  const auto last = static_cast<std::ptrdiff_t>(end_) - static_cast<std::ptrdiff_t>(kMatchFrames);
  const auto expected = static_cast<std::ptrdiff_t>(end_) + std::lround(framesSinceLastPush) -
                        static_cast<std::ptrdiff_t>(frameCount);
  std::optional<std::ptrdiff_t> best;
  for (std::ptrdiff_t at = first; at <= last; ++at) {
    const std::ptrdiff_t from = std::max(at, static_cast<std::ptrdiff_t>(begin_));
    const std::ptrdiff_t to = std::min(at + static_cast<std::ptrdiff_t>(frameCount), static_cast<std::ptrdiff_t>(end_));
    if (to - from < static_cast<std::ptrdiff_t>(kMatchFrames)) continue;
    const float* held = store_.get() + static_cast<std::size_t>(from) * channels_;
    const float* chunk = frames + static_cast<std::size_t>(from - at) * channels_;
    const std::size_t samples = static_cast<std::size_t>(to - from) * channels_;
    if (held[0] != chunk[0] || std::memcmp(held, chunk, samples * sizeof(float)) != 0) continue;
    if (std::all_of(held, held + samples, [](float sample) { return sample == 0.0f; })) continue;
    if (!best || std::abs(at - expected) < std::abs(*best - expected)) best = at;
  }
  if (!best) return std::nullopt;
  return *best - static_cast<std::ptrdiff_t>(nextUnheard());
}

bool DriftBuffer::unheardIsSilent() const noexcept {
  return std::all_of(store_.get() + nextUnheard() * channels_, store_.get() + end_ * channels_,
                     [](float sample) { return sample == 0.0f; });
}

std::size_t DriftBuffer::drawRaw(float* out, std::size_t frameCount) noexcept {
  const std::size_t from = nextUnheard();
  const std::size_t count = std::min(frameCount, end_ - from);
  std::memcpy(out, store_.get() + from * channels_, count * channels_ * sizeof(float));
  restartPriming();  // what is left (if anything) was not asked for
  return count;
}

// Step 1.
void DriftBuffer::push(const float* frames, std::size_t frameCount) noexcept {
  if (frameCount == 0) return;  // `frames` may then be null, which memcpy must never see
  if (frameCount > storeFrames_) {
    framesLost_ += frameCount - storeFrames_;
    frames += (frameCount - storeFrames_) * channels_;
    frameCount = storeFrames_;
  }
  if (end_ + frameCount > storeFrames_) compact();
  if (end_ + frameCount > storeFrames_) {
    // Only a pacer that stopped asking for seconds, or a clock far beyond the correction,
    // lets this much pile up: what waited longest is the least wanted.
    if (state_ != State::kPriming) primeAgainFromUnheard();
    const std::size_t dropped = std::min(end_ - begin_, end_ + frameCount - storeFrames_);
    framesLost_ += dropped;
    begin_ += dropped;
    compact();
  }
  std::memcpy(store_.get() + end_ * channels_, frames, frameCount * channels_ * sizeof(float));
  end_ += frameCount;
}

void DriftBuffer::insertSilence(std::size_t frameCount, std::size_t beforeNewest) noexcept {
  if (frameCount == 0) return;
  if (end_ + frameCount > storeFrames_) compact();
  const std::size_t room = storeFrames_ - end_;
  if (frameCount > room) {
    framesLost_ += frameCount - room;
    frameCount = room;
  }
  // Never before what the interpolator still reads: a gap already partly heard is filled
  // from where the reading stands.
  const std::size_t earliest = std::min(end_, nextUnheard() + (state_ == State::kPriming ? 0 : 1));
  const std::size_t at = std::max(earliest, end_ - std::min(end_, beforeNewest));
  float* const where = store_.get() + at * channels_;
  std::memmove(where + frameCount * channels_, where, (end_ - at) * channels_ * sizeof(float));
  std::fill(where, where + frameCount * channels_, 0.0f);
  end_ += frameCount;
}

void DriftBuffer::addInto(float* out, std::size_t frameCount, std::size_t owedFrames) noexcept {
  if (frameCount == 0) return;
  // Every look at the fill (priming, catch-up, the controller) is taken as if the whole
  // run of pacer frames that arrived together were drawn now.
  const std::size_t lookFrames = frameCount + owedFrames;
  if (state_ == State::kPriming) {
    if (fillFrames() - static_cast<double>(lookFrames) < targetFrames_) return;
    startFromPrimed(lookFrames);
  }
  const bool aboveMark = leftAfter(lookFrames) > catchUpFrames_;
  if (aboveMark && framesAboveMark_ >= catchUpPatienceFrames_) skipSilence(lookFrames);
  framesAboveMark_ = aboveMark ? framesAboveMark_ + frameCount : 0;
  steer(frameCount, lookFrames);
  const std::size_t available = std::min(framesAvailable(), frameCount);
  if (available < frameCount) {
    // Step 4: the source ran dry (its device suspended or stopped, or the pacer's backlog
    // came as one chunk longer than the cushion): what it can fill fades out, and it primes
    // again from the frames it could not play yet, which the rest of its audio follows.
    fadeOut(out, available);
    ++dryOuts_;
    primeAgainFromUnheard();
    return;
  }
  // Step 4: a fade-in under way finishes first, then full level.
  const double fadeFrames = static_cast<double>(fadeFrames_);
  const std::size_t fading = std::min(frameCount, static_cast<std::size_t>(std::ceil((1.0 - gain_) * fadeFrames)));
  const double reached = std::min(1.0, gain_ + static_cast<double>(fading) / fadeFrames);
  render(out, fading, gain_, reached);
  render(out + fading * channels_, frameCount - fading, reached, reached);
  gain_ = reached;
}

double DriftBuffer::leftAfter(std::size_t outputFrames) const {
  return fillFrames() - static_cast<double>(outputFrames) * ratio();
}

void DriftBuffer::fadeOut(float* out, std::size_t frameCount) {
  const std::size_t fading = std::min(frameCount, fadeFrames_);
  render(out, frameCount - fading, gain_, gain_);
  render(out + (frameCount - fading) * channels_, fading, gain_, 0.0);
  gain_ = 0.0;
}

void DriftBuffer::startFromPrimed(std::size_t outputFrames) {
  // Priming ends at the first look after a chunk took the fill past its mark, so the fill
  // is then near the top of its swing: keeping half the overshoot (at most
  // kPrimeOvershootSeconds) starts it nearer the middle, without adding much delay. Only
  // silence is let go for that: a start later than the first sound held would cut it (a
  // woken device delivers its first sound in one piece, tens of ms at once).
  const double needed = targetFrames_ + static_cast<double>(outputFrames);
  const double overshoot = std::min(0.5 * (fillFrames() - needed), kPrimeOvershootSeconds * rateHz_);
  const auto keep = static_cast<std::size_t>(needed + overshoot);
  std::size_t firstSound = begin_;
  while (firstSound < end_ && isSilent(firstSound)) ++firstSound;
  read_ = std::max(begin_ + kHistoryFrames, std::min(end_ - keep, firstSound));
  fraction_ = 0.0;
  // At a sound's onset the silence before it is the fade; inside a sound (the store's
  // first frames are not where the sound began) it fades in.
  gain_ = isSilent(read_ - 1) && isSilent(read_ - 2) ? 1.0 : 0.0;
  // The controller starts from what it knows: the drift it learned before a dry-out (none
  // for a new source), and no fill error until the smoothed fill says otherwise.
  smoothedFill_ = targetFrames_;
  correction_ = integral_;
  framesAboveMark_ = 0;
  state_ = State::kRunning;
}

// Step 1's catch-up: while the fill left after this chunk is above its mark, silence at the
// read position is skipped, down to the target. The jump stays inside the silent run with
// the interpolator's whole span (kHistoryFrames before, kLookaheadFrames after), so what is
// heard across it is silence.
void DriftBuffer::skipSilence(std::size_t outputFrames) {
  const double excess = std::floor(leftAfter(outputFrames) - targetFrames_);
  if (excess < 1.0) return;
  std::size_t silentEnd = read_ - kHistoryFrames;
  while (silentEnd < end_ && isSilent(silentEnd)) ++silentEnd;
  if (silentEnd < read_ + kLookaheadFrames + 2) return;
  const std::size_t room = silentEnd - kLookaheadFrames - 1 - read_;
  const std::size_t skip = std::min(room, static_cast<std::size_t>(excess));
  read_ += skip;
  silenceSkipped_ += skip;
}

// Step 2. What the controller holds is the fill left once the pacer's chunk is drawn: the
// cushion for the next chunk, whatever the pacer's chunk size. `outputFrames` are drawn
// now; the fill is looked at as if `lookFrames` were (those and the ones owed after them).
void DriftBuffer::steer(std::size_t outputFrames, std::size_t lookFrames) {
  const double left = leftAfter(lookFrames);
  if (left > catchUpFrames_) {
    correction_ = integral_;  // a burst held: the clock's drift is what it was
    return;
  }
  const double seconds = static_cast<double>(outputFrames) / rateHz_;
  heardSeconds_ = std::min(kAcquireSeconds, heardSeconds_ + seconds);
  const double loopSeconds =
      kAcquireLoopSeconds + (kLoopSeconds - kAcquireLoopSeconds) * heardSeconds_ / kAcquireSeconds;
  const double smoothingSeconds = loopSeconds * kSmoothingPerLoop;
  // One look is one sample of a fill that swings by a chunk from look to look, however
  // long the chunk: a second of the pacer's backlog drawn at once (after a stall) weighed
  // as a second of looks swung the ratio to its 1000 ppm limit for seconds on one chunk's
  // jitter, shifting this source a millisecond a second against the pacer.
  const double weight = std::min(seconds, kLongestLookSeconds);
  smoothedFill_ += (left - smoothedFill_) * std::min(1.0, weight / smoothingSeconds);
  const double errorSeconds = (smoothedFill_ - targetFrames_) / rateHz_;
  // Critically damped: proportional gain 2 / T, integral gain 1 / T².
  integral_ = std::clamp(integral_ + errorSeconds * weight / (loopSeconds * loopSeconds), -kMaxCorrection,
                         kMaxCorrection);
  correction_ = std::clamp(integral_ + 2.0 * errorSeconds / loopSeconds, -kMaxCorrection, kMaxCorrection);
}

// Output frames whose whole interpolator span is held: position p needs frames up to
// floor(p) + kLookaheadFrames, so p must stay below end_ - kLookaheadFrames.
std::size_t DriftBuffer::framesAvailable() const {
  const double room = static_cast<double>(end_ - kLookaheadFrames) - (static_cast<double>(read_) + fraction_);
  if (end_ < read_ + kLookaheadFrames + 1 || room <= 0.0) return 0;
  // The small margin covers the rounding of fraction + j * step in addInterpolated().
  return static_cast<std::size_t>(std::ceil(room / ratio() - 1e-6));
}

// Steps 3 to 5. The gain goes linearly from gainFrom to reach gainTo on the last frame.
void DriftBuffer::render(float* out, std::size_t frameCount, double gainFrom, double gainTo) {
  frameCount = std::min(frameCount, framesAvailable());  // never past the newest frame held
  if (frameCount == 0) return;
  const Reading reading{store_.get(), read_, fraction_, ratio()};
  const auto from = static_cast<float>(gainFrom);
  const auto perFrame = static_cast<float>((gainTo - gainFrom) / static_cast<double>(frameCount));
  switch (channels_) {
    case 1: addInterpolated<1>(reading, 1, out, frameCount, from, perFrame); break;
    case 2: addInterpolated<2>(reading, 2, out, frameCount, from, perFrame); break;
    default: addInterpolated<0>(reading, channels_, out, frameCount, from, perFrame); break;
  }
  const double end = fraction_ + static_cast<double>(frameCount) * reading.step;
  const auto whole = static_cast<std::size_t>(end);
  read_ += whole;
  fraction_ = end - static_cast<double>(whole);
}

// Moves what is held to the front of the store, so new chunks always fit behind it.
void DriftBuffer::compact() {
  // While running, only the interpolator's history behind the read position is still needed.
  if (state_ != State::kPriming) begin_ = read_ - kHistoryFrames;
  if (begin_ == 0) return;
  std::memmove(store_.get(), store_.get() + begin_ * channels_, (end_ - begin_) * channels_ * sizeof(float));
  read_ -= std::min(read_, begin_);
  end_ -= begin_;
  begin_ = 0;
}

void DriftBuffer::primeAgainFromUnheard() {
  begin_ = read_;
  fraction_ = 0.0;
  gain_ = 0.0;
  state_ = State::kPriming;
}

void DriftBuffer::restartPriming() {
  begin_ = read_ = end_ = 0;
  fraction_ = 0.0;
  gain_ = 0.0;
  state_ = State::kPriming;
}

}  // namespace pulse
