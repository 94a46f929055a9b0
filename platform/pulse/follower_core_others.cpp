// FollowerCore: the other sinks recorded beside the pacer, their retries, the stand-in and
// the hand-over (follower_core.h).
#include "platform/pulse/follower_core.h"

#include <algorithm>
#include <utility>

#include "platform/pulse/sink_chains.h"

namespace pulse {

void FollowerCore::chooseOthers(Time now) {
  if (!lastSnapshot_ || !running()) return;
  // Every sink whose audio ends there, but the one that paces us, which is heard already. A
  // sink the pacer is moving to stays among the others until its own stream flows, and then
  // until the pacer's audio there is lined up with it (handOverDone), so that nothing of it
  // is lost while the move is made.
  const std::vector<SinkEntry> candidates = sinksToRecord(*lastSnapshot_, ownClient_);
  const std::string pacer = pacerSinkName();
  std::erase_if(retries_, [&candidates](const auto& entry) {
    return std::none_of(candidates.begin(), candidates.end(),
                        [&entry](const SinkEntry& sink) { return sink.index == entry.first; });
  });
  const std::chrono::milliseconds fragment =
      lastSnapshot_->onPipeWire() ? settings_.pacerFragment : settings_.mixedFragment;
  std::vector<MixedSink> chosen;
  for (const SinkEntry& sink : candidates) {
    const auto kept = std::find_if(others_.begin(), others_.end(),
                                   [&sink](const MixedSink& other) { return other.sink.name == sink.name; });
    const bool handingOver = kept != others_.end() && kept->source == handOver_;
    if (sink.name == pacer && !handingOver) continue;
    if (kept != others_.end()) {
      chosen.push_back(*kept);
      continue;
    }
    const auto retry = retries_.find(sink.index);
    if (retry != retries_.end() && (retry->second.at == Time::max() || now < retry->second.at)) continue;
    if (retry != retries_.end()) retry->second.at = Time::max();  // tried again: back off further if it fails
    chosen.push_back(MixedSink{nextSource_++, sink, fragment});
  }
  others_ = std::move(chosen);
  keepSourceMeters();
  if (standIn_ != 0 && std::none_of(others_.begin(), others_.end(),
                                     [this](const MixedSink& other) { return other.source == standIn_; })) {
    standIn_ = 0;
    commands_.standIn(0);
  }
  commands_.recordOthers(others_);
}

void FollowerCore::keepSourceMeters() {
  std::erase_if(sourceMeters_, [this](const auto& entry) {
    return std::none_of(others_.begin(), others_.end(),
                        [&entry](const MixedSink& other) { return other.source == entry.first; });
  });
  for (const MixedSink& other : others_) {
    sourceMeters_.try_emplace(other.source, settings_.rateHz, LostSpanMeter::kSettle + kSourceSettleMore);
  }
}

void FollowerCore::mixedChunk(Time now, std::uint64_t source, std::size_t frames) {
  if (const auto meter = sourceMeters_.find(source); meter != sourceMeters_.end()) meter->second.chunk(now, frames);
  if (source != 0 && source == standIn_) {
    lastStandInChunk_ = now;
    return;
  }
  // Between the loss of the pacer's sink and its successor's first chunk, the other sinks'
  // audio would pile up with nothing to draw it, so the first of them to deliver paces.
  if (standIn_ != 0 || source == 0 || state_ != State::kBetweenDevices) return;
  if (silentSince_) {
    // The silence meets the stand-in's audio where that began, as it meets a pacer's.
    issueSilence(std::max(*silentSince_, chunkStart(now, frames)));
    endSilence();
  }
  standIn_ = source;
  lastStandInChunk_ = now;
  standInCheck_ = now + kStandInQuiet;
  commands_.standIn(source);
  scheduleWakeUp();
}

void FollowerCore::mixedFailed(Time now, std::uint64_t source) {
  const auto failed =
      std::find_if(others_.begin(), others_.end(), [source](const MixedSink& other) { return other.source == source; });
  if (failed == others_.end()) return;
  Retry& retry = retries_[failed->sink.index];
  retry.backOff = retry.backOff == Time::zero() ? kRetryFirst : std::min(retry.backOff * 2, kRetryLongest);
  retry.at = now + retry.backOff;
  others_.erase(failed);
  keepSourceMeters();
  if (standIn_ == source) {
    standIn_ = 0;
    commands_.standIn(0);
  }
  commands_.recordOthers(others_);
  scheduleWakeUp();
}

void FollowerCore::handOverDone(Time now, std::uint64_t source) {
  if (source == 0 || source != handOver_) return;
  handOver_ = 0;
  chooseOthers(now);  // the pacer's sink is no longer recorded beside it
}

}  // namespace pulse
