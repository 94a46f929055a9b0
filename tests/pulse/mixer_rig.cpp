/*
 * Plays out scripted deliveries in time order: runUntil() picks the chunk due next among the pacer
 * and the joined sources, moves the current time to it and hands it on. A source's chunk is
 * synthesised and given to the mixer; a pacer chunk is filled, mixed into in place and then shown
 * to the observer. Both are built in chunk_, so its contents last only until the next delivery.
 */
#include "mixer_rig.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace pulse_test {
namespace {

// The source's signal for its frames [first, first + count): the tone on channel 0 from a
// phasor turned once per frame (anchored exactly at each chunk's start, so hours of it
// keep their phase), the clicks on channel 1.
void sourceSignal(const SourceScript& script, std::uint64_t first, float* frames, std::size_t count) {
  const double cyclesPerFrame = script.toneHz / kRateHz;
  // Whole cycles are dropped so the angle stays small however large `first` is: at 1000 Hz, frame
  // 72 is 1.5 cycles in and starts at 0.5.
  const double startCycles = std::fmod(cyclesPerFrame * static_cast<double>(first), 1.0);
  std::complex<double> phasor = std::polar(script.toneAmplitude, 2.0 * std::numbers::pi * startCycles);
  const std::complex<double> turn = std::polar(1.0, 2.0 * std::numbers::pi * cyclesPerFrame);
  const auto perSecond = static_cast<std::uint64_t>(kRateHz);
  for (std::size_t i = 0; i < count; ++i, phasor *= turn) {
    frames[i * kChannels] = static_cast<float>(phasor.imag());
    // Counted from the absolute frame, so clicks fall on 24000, 72000 and so on wherever chunks
    // are cut.
    frames[i * kChannels + 1] = (first + i) % perSecond == perSecond / 2 ? script.clickAmplitude : 0.0f;
  }
}

}  // namespace

MixerRig::MixerRig(const DeviceScript& pacer, PacerSignal pacerSignal)
    : pacer_(pacer, kRateHz), pacerSignal_(std::move(pacerSignal)) {}

void MixerRig::join(const SourceScript& source) {
  sources_.push_back(Source{source, DeviceClock(source.clock, kRateHz, nowSeconds_)});
  mixer_.addSource(source.id);
}

void MixerRig::leave(std::uint64_t id) { mixer_.removeSource(id); }

void MixerRig::runUntil(double seconds, const Observer& observer) {
  for (;;) {
    // The earliest delivery goes first; the pacer wins a tie.
    Source* earliest = nullptr;
    for (Source& source : sources_) {
      // Strictly less: of two sources due together, the one that joined first goes first.
      if (earliest == nullptr || source.clock.next().seconds < earliest->clock.next().seconds) earliest = &source;
    }
    const bool pacerFirst = earliest == nullptr || pacer_.next().seconds <= earliest->clock.next().seconds;
    const double due = pacerFirst ? pacer_.next().seconds : earliest->clock.next().seconds;
    // A chunk due exactly at `seconds` stays pending for the next call.
    if (due >= seconds) break;
    nowSeconds_ = due;
    if (pacerFirst) {
      deliverPacer(observer);
    } else {
      deliverSource(*earliest);
    }
  }
  // Past the last delivery, so a join() after this starts its clock at `seconds`.
  nowSeconds_ = seconds;
}

void MixerRig::deliverSource(Source& source) {
  const Delivery& delivery = source.clock.next();
  chunk_.resize(delivery.frameCount * kChannels);
  sourceSignal(source.script, delivery.firstFrame, chunk_.data(), delivery.frameCount);
  mixer_.sourceAudio(source.script.id, chunk_.data(), delivery.frameCount);
  // `delivery` is a reference from next(), so the clock advances only after its last use.
  source.clock.advance();
}

void MixerRig::deliverPacer(const Observer& observer) {
  const Delivery& delivery = pacer_.next();
  // Clears what the previous delivery left, so without a pacerSignal_ the mixer starts from
  // silence.
  chunk_.assign(delivery.frameCount * kChannels, 0.0f);
  if (pacerSignal_) pacerSignal_(delivery.firstFrame, chunk_.data(), delivery.frameCount);
  mixer_.mixInto(chunk_.data(), delivery.frameCount);
  if (observer) observer(delivery.firstFrame, chunk_.data(), delivery.frameCount);
  pacer_.advance();
}

}  // namespace pulse_test
