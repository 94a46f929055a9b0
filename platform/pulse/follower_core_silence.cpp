// FollowerCore: the silence that keeps the host's sample clock where no audio is
// (follower_core.h), and the lost-span meter's place in it.
#include "platform/pulse/follower_core.h"

#include <algorithm>
#include <utility>

namespace pulse {

void FollowerCore::silenceTick(Time now) {
  if (standIn_ != 0 && standInCheck_ && now >= *standInCheck_) {
    if (now - *lastStandInChunk_ >= kStandInQuiet) {
      // It went quiet (its device suspended, its stream held up): silence paces instead,
      // from its last audio, until it or a pacer delivers again.
      standIn_ = 0;
      commands_.standIn(0);
      standInCheck_.reset();
      silenceSince(*lastStandInChunk_);
    } else {
      standInCheck_ = *lastStandInChunk_ + kStandInQuiet;
    }
  }
  if (nextSilence_ && now >= *nextSilence_) {
    nextSilence_ = now + kSilencePiece;
    issueSilence(now - kSilenceHeldBack);
  }
}

void FollowerCore::startSilence(Time now) {
  if (silentSince_) return;
  // From the end of the last audio: the part of a fragment a lost stream never delivered is
  // part of the gap.
  silenceSince(lastPacerChunk_ && *lastPacerChunk_ <= now ? *lastPacerChunk_ : now);
  nextSilence_ = now + kSilencePiece;
}

void FollowerCore::restartMeter(std::optional<Time> startedAt) {
  // What was held for a gap that is now measured some other way goes on as it is.
  if (std::exchange(heldSinceGap_, false)) commands_.releaseHeld(0, std::nullopt);
  meter_.restart(startedAt);
}

void FollowerCore::silenceSince(Time since) {
  silentSince_ = since;
  silenceIssued_ = 0;
  if (!nextSilence_) nextSilence_ = since + kSilencePiece;
}

void FollowerCore::endSilence() {
  silentSince_.reset();
  nextSilence_.reset();
}

FollowerCore::Time FollowerCore::chunkStart(Time now, std::size_t frames) const {
  return now - std::chrono::duration_cast<Time>(std::chrono::duration<double>(static_cast<double>(frames) / settings_.rateHz));
}

void FollowerCore::issueSilence(Time upTo) {
  // A sink standing in paces the capture by itself; the silence then starts afresh from
  // where it leaves off.
  if (standIn_ != 0) {
    silentSince_ = upTo;
    silenceIssued_ = 0;
    return;
  }
  if (upTo <= *silentSince_) return;
  const double seconds = std::chrono::duration<double>(upTo - *silentSince_).count();
  const auto due = static_cast<std::uint64_t>(seconds * settings_.rateHz);
  if (due <= silenceIssued_) return;
  const std::uint64_t frames = due - silenceIssued_;
  silenceIssued_ = due;
  commands_.silence(static_cast<std::size_t>(frames));
}

}  // namespace pulse
