// FollowerCore: the other sinks recorded beside the pacer, their retries, and the pacer
// that left a sink until that sink's own stream takes over (follower_core.h).
#include "platform/pulse/devices/follower_core.h"

#include <algorithm>
#include <utility>

#include "platform/pulse/devices/sink_chains.h"

namespace pulse {

void FollowerCore::chooseOthers(Time now) {
  if (!lastSnapshot_ || !running()) return;
  // Every sink whose audio ends there, but the one the pacer records, which is heard
  // already. A sink the pacer is moving to stays among the others until the new stream
  // flows; both are heard as one (the mix takes each device once, timed_mix.h).
  const std::vector<SinkEntry> candidates = sinksToRecord(*lastSnapshot_, ownClient_);
  const std::string pacer = pacerSinkName();
  std::erase_if(retries_, [&candidates](const auto& entry) {
    return std::none_of(candidates.begin(), candidates.end(),
                        [&entry](const SinkEntry& sink) { return sink.index == entry.first; });
  });
  const std::chrono::milliseconds fragment =
      lastSnapshot_->onPipeWire() ? settings_.pacerFragment : settings_.mixedFragment;
  // The pacer's sink, recorded beside it until now, stays until the pacer's dates hold.
  const bool pacerSettled = !pacerSettles_ || now >= *pacerSettles_;
  std::vector<MixedSink> chosen;
  for (const SinkEntry& sink : candidates) {
    const auto kept = std::find_if(others_.begin(), others_.end(),
                                   [&sink](const MixedSink& other) { return other.sink.name == sink.name; });
    if (sink.name == pacer && (pacerSettled || kept == others_.end())) {
      // Heard through the pacer: a retry of its own stream would wait for nothing, and a
      // retry left due would ask for a wake-up already past, again and again.
      retries_.erase(sink.index);
      continue;
    }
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
  commands_.recordOthers(others_);
  letLeavingGoUnlessHeard();
}

void FollowerCore::letLeavingGoUnlessHeard() {
  if (!leaving_) return;
  const std::string& sink = leaving_->tap.sink.name;
  const bool recorded =
      std::any_of(others_.begin(), others_.end(), [&sink](const MixedSink& other) { return other.sink.name == sink; });
  if (recorded) return;
  // Its sink is gone, passes its audio on, or waits for a retry: nothing takes over there.
  retire(leaving_);
}

void FollowerCore::mixedChunk(Time now, std::uint64_t source) {
  if (!leaving_) return;
  // The sink the old pacer recorded is heard through its own stream now, once that stream's
  // dates hold.
  const std::string& sink = leaving_->tap.sink.name;
  const bool takesOver = std::any_of(others_.begin(), others_.end(), [&sink, source](const MixedSink& other) {
    return other.source == source && other.sink.name == sink;
  });
  if (!takesOver) return;
  if (!leaving_->takenOverSince) leaving_->takenOverSince = now;
  if (now < *leaving_->takenOverSince + kTakeOverAfter) return;
  retire(leaving_);
}

void FollowerCore::mixedFailed(Time now, std::uint64_t source) {
  const auto failed =
      std::find_if(others_.begin(), others_.end(), [source](const MixedSink& other) { return other.source == source; });
  if (failed == others_.end()) return;
  Retry& retry = retries_[failed->sink.index];
  retry.backOff = retry.backOff == Time::zero() ? kRetryFirst : std::min(retry.backOff * 2, kRetryLongest);
  retry.at = now + retry.backOff;
  others_.erase(failed);
  commands_.recordOthers(others_);
  letLeavingGoUnlessHeard();
  scheduleWakeUp();
}

}  // namespace pulse
