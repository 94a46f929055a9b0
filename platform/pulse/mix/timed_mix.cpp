#include "platform/pulse/mix/timed_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/pulse/mix/frame_time.h"

namespace pulse {

namespace {

// Time stops counting towards kWaitForOne this long after the last arrival of any stream:
// a frozen server holds every stream up at once, and none of them is to blame.
constexpr TimedMix::Time kQuietGrace = std::chrono::milliseconds(50);
// Up to how much a new stream's dates may still come down: a PipeWire cycle and a
// delivery's jitter.
constexpr TimedMix::Time kYoungSlack = std::chrono::microseconds(25000);
// While nothing is awaited, silence goes out in pieces this long.
constexpr TimedMix::Time kQuietPiece = std::chrono::milliseconds(50);
// The read is steered, and one device's audio handed from one stream to the next, per
// piece of this many output frames (1 ms at 48 kHz).
constexpr std::size_t kPieceFrames = 48;
// A stream's store moves what it still needs to its front once this much before it is
// spent, so that its pages stay the few its fill reaches.
constexpr std::size_t kCompactFrames = 4096;
// Marks a stream keeps: one per chunk, enough for its whole store at 10 ms chunks.
constexpr std::size_t kMarks = 512;

}  // namespace

struct TimedMix::Stream {
  Stream(std::uint64_t number, std::string_view sinkName, double rateHz, std::size_t frames, std::size_t channels)
      : id(number), sink(sinkName), meter(rateHz), store(new float[frames * channels]), capacity(frames) {}

  const std::uint64_t id;
  const std::string sink;
  LostSpanMeter meter;
  // Frames [storeFirst, received) of the stream, from store[0] on.
  std::unique_ptr<float[]> store;
  const std::size_t capacity;  // in frames
  std::uint64_t storeFirst = 0;
  std::uint64_t received = 0;
  // Frames before this have their dates; the rest wait for the meter to settle.
  std::uint64_t datedEnd = 0;
  std::array<Mark, kMarks> marks{};  // a ring, oldest at markHead
  std::size_t markHead = 0;
  std::size_t markCount = 0;
  bool ended = false;
  bool suspended = false;
  // Suspended or running again since its last chunk: awaited again only from its next one
  // (dated afresh then), not from its suspend's stale dates the moment its device resumes.
  bool waitsForChunk = false;
  bool delivered = false;      // a chunk came since it joined
  std::uint64_t youngFrom = 0;  // its first frame since its dates started afresh
  Time activeAtArrival{};      // active_ at its last chunk
  std::optional<double> readPos;  // where its read stands, in its frames; none: not reading
  double step = 1.0;

  const Mark& mark(std::size_t i) const { return marks[(markHead + i) % kMarks]; }
  // Where mark i's audio ends: at the next mark, or at the dated end.
  std::uint64_t runEnd(std::size_t i) const { return i + 1 < markCount ? mark(i + 1).frame : datedEnd; }
  void addMark(Mark m) {
    // Marks come in frame order; one for the same frame replaces the one before.
    if (markCount > 0) {
      Mark& last = marks[(markHead + markCount - 1) % kMarks];
      if (last.frame == m.frame) {
        last = m;
        return;
      }
    }
    if (markCount == kMarks) {
      markHead = (markHead + 1) % kMarks;
      --markCount;
    }
    marks[(markHead + markCount) % kMarks] = m;
    ++markCount;
  }
};

TimedMix::TimedMix(double rateHz, std::size_t channels)
    : rateHz_(rateHz),
      channels_(channels),
      block_(new float[static_cast<std::size_t>(std::chrono::duration<double>(kMostBlock).count() * rateHz) * channels]),
      blockFrames_(static_cast<std::size_t>(std::chrono::duration<double>(kMostBlock).count() * rateHz)) {}

TimedMix::~TimedMix() = default;

void TimedMix::start(Time now) {
  if (start_) return;
  start_ = now;
  lastObserved_ = now;
}

void TimedMix::addStream(std::uint64_t stream, std::string_view sink) {
  if (find(stream) != nullptr) return;
  const auto capacity = static_cast<std::size_t>(kStoreSeconds * rateHz_);
  streams_.push_back(std::make_unique<Stream>(stream, sink, rateHz_, capacity, channels_));
}

void TimedMix::endStream(std::uint64_t stream) {
  if (Stream* const s = find(stream)) s->ended = true;
}

void TimedMix::setSuspended(std::uint64_t stream, bool suspended) {
  if (Stream* const s = find(stream)) {
    s->suspended = suspended;
    s->waitsForChunk = true;
  }
}

TimedMix::Stream* TimedMix::find(std::uint64_t stream) {
  for (const auto& s : streams_) {
    if (s->id == stream) return s.get();
  }
  return nullptr;
}

void TimedMix::observe(Time now, bool arrival) {
  if (lastObserved_ && now > *lastObserved_) {
    const Time since = std::min(now - *lastObserved_, kLatePull);
    // Time counts towards a stream's patience only while the others deliver.
    if (lastAnyArrival_) {
      const Time activeUntil = std::min(now, *lastAnyArrival_ + kQuietGrace);
      active_ += std::clamp(activeUntil - *lastObserved_, Time::zero(), since);
      if (now - *lastAnyArrival_ > kQuietGrace) waitedForAll_ += since;
    }
  }
  if (!lastObserved_ || now > *lastObserved_) lastObserved_ = now;
  if (arrival) {
    lastAnyArrival_ = now;
    waitedForAll_ = Time::zero();
  }
}

bool TimedMix::awaited(const Stream& stream) const {
  return !stream.ended && !stream.suspended && !stream.waitsForChunk && stream.delivered &&
         active_ - stream.activeAtArrival < kWaitForOne;
}

void TimedMix::chunk(std::uint64_t id, Time arrival, const float* frames, std::size_t count) {
  Stream* const s = find(id);
  if (s == nullptr || s->ended || count == 0) return;
  // A stream that was no longer waited for comes back from its device idling or waking:
  // nothing of it was lost, and it is dated afresh by its own arrivals.
  if (s->delivered && !awaited(*s)) {
    s->meter.restart();
    s->datedEnd = s->received;  // anything still undated from before is let go
    s->youngFrom = s->received;
  }
  observe(arrival, true);
  s->delivered = true;
  s->waitsForChunk = false;
  s->activeAtArrival = active_;

  // Into the store; beyond its size the oldest goes.
  const std::size_t arrivedFrames = count;
  std::size_t stored = static_cast<std::size_t>(s->received - s->storeFirst);
  if (stored + count > s->capacity) {
    const std::size_t keep = count >= s->capacity ? 0 : std::min(stored, s->capacity - count);
    const std::size_t drop = stored - keep;
    std::memmove(s->store.get(), s->store.get() + drop * channels_, keep * channels_ * sizeof(float));
    s->storeFirst += drop;
    framesDropped_ += drop;
    stored = keep;
    if (count > s->capacity) {
      framesDropped_ += count - s->capacity;
      frames += (count - s->capacity) * channels_;
      s->storeFirst += count - s->capacity;
      s->received += count - s->capacity;
      count = s->capacity;
    }
  }
  const std::uint64_t first = s->received;
  std::memcpy(s->store.get() + stored * channels_, frames, count * channels_ * sizeof(float));
  s->received += count;

  const LostSpanMeter::Verdict verdict = s->meter.chunk(arrival, arrivedFrames);
  if (verdict.hold || !verdict.captureTime) return;
  // What was held since a pause goes on from where it began, after the silence the server's
  // loss left there (fillFrames, nearly always none).
  const std::uint64_t from = verdict.decided ? std::min(s->datedEnd, first) : first;
  s->addMark(Mark{from, *verdict.captureTime + durationOfFrames(static_cast<double>(verdict.fillFrames), rateHz_)});
  s->datedEnd = s->received;
  if (s->meter.young()) {
    // Its dates came down to its least offset so far: every mark since it started afresh
    // goes with them (nothing of it was read yet), so its first audio lands where it belongs.
    const Mark newest = s->mark(s->markCount - 1);
    for (std::size_t i = 0; i < s->markCount; ++i) {
      Mark& m = s->marks[(s->markHead + i) % kMarks];
      if (m.frame < s->youngFrom) continue;
      m.date = carried(newest, m.frame);
    }
  }
}

std::optional<TimedMix::Time> TimedMix::coveredEnd(const Stream& stream) const {
  if (stream.markCount == 0) return std::nullopt;
  const Mark& last = stream.mark(stream.markCount - 1);
  if (stream.datedEnd <= last.frame) return last.date;
  return carried(last, stream.datedEnd);
}

TimedMix::Time TimedMix::carried(const Mark& mark, std::uint64_t frame) const {
  return mark.date + durationOfFrames(static_cast<double>(frame) - static_cast<double>(mark.frame), rateHz_);
}

TimedMix::Time TimedMix::outputTime(std::uint64_t frame) const {
  return *start_ + durationOfFrames(static_cast<double>(frame), rateHz_);
}

std::uint64_t TimedMix::reachableFrame(Time now) const {
  bool anyAwaited = false;
  Time reach = now;
  std::uint64_t readable = std::numeric_limits<std::uint64_t>::max();
  for (const auto& s : streams_) {
    if (!awaited(*s)) continue;
    const std::optional<Time> end = coveredEnd(*s);
    if (!end) continue;
    anyAwaited = true;
    reach = std::min(reach, *end);
    if (s->meter.young() && isVoice(*s, outputTime(framesOut_))) {
      // Its dates may still come down by up to a cycle: the output waits short of where its
      // first frame may yet be dated, and the stream is read once its dates hold.
      reach = std::min(reach, carried(s->mark(s->markCount - 1), s->youngFrom) - kYoungSlack);
    }
    // Its read stands up to a frame or two ahead of its dates (more while a change of them
    // is steered out) and would run out of audio before `end`: silence in the middle of it.
    if (s->readPos) {
      const double left = (static_cast<double>(s->datedEnd) - *s->readPos) / (1.0 + kMostSteer);
      readable = std::min(readable, framesOut_ + static_cast<std::uint64_t>(std::max(0.0, std::floor(left))));
    }
  }
  // Nothing to wait for, or waited long enough for streams that deliver nothing at all.
  if (!anyAwaited) reach = now - kQuietHeldBack;
  else if (waitedForAll_ >= kWaitForAll) {
    reach = std::max(reach, now - kQuietHeldBack);
    readable = std::numeric_limits<std::uint64_t>::max();
  }
  if (reach <= *start_) return 0;
  const double byTime = std::floor(std::chrono::duration<double>(reach - *start_).count() * rateHz_);
  return std::min(static_cast<std::uint64_t>(byTime), readable);
}

void TimedMix::pull(Time now, bool flush, const Emit& emit) {
  if (!start_) return;
  observe(now, false);
  const std::uint64_t reach = reachableFrame(now);
  if (reach <= framesOut_) return;
  std::uint64_t ready = reach - framesOut_;
  const auto least = static_cast<std::uint64_t>(std::chrono::duration<double>(kLeastBlock).count() * rateHz_);
  if (!flush && ready < least) return;
  while (ready > 0) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(ready, blockFrames_));
    mixBlock(framesOut_, count);
    emit(block_.get(), count, outputTime(framesOut_));
    framesOut_ += count;
    ready -= count;
  }
  forgetFinished();
}

std::optional<TimedMix::Time> TimedMix::nextPullDue(Time now) const {
  if (!start_) return std::nullopt;
  std::optional<Time> due;
  bool anyAwaited = false;
  for (const auto& s : streams_) {
    if (!awaited(*s)) continue;
    anyAwaited = true;
    // It stops being waited for once the others' activity used up its patience.
    const Time left = kWaitForOne - (active_ - s->activeAtArrival);
    const Time when = now + left;
    if (!due || when < *due) due = when;
  }
  if (!anyAwaited) return now + kQuietPiece;
  if (lastAnyArrival_ && now - *lastAnyArrival_ > kQuietGrace) {
    const Time when = now + std::max(Time::zero(), kWaitForAll - waitedForAll_);
    if (!due || when < *due) due = when;
  }
  return due;
}

void TimedMix::mixBlock(std::uint64_t first, std::size_t count) {
  float* const out = block_.get();
  std::fill(out, out + count * channels_, 0.0f);
  for (const auto& s : streams_) mixStream(*s, first, count, out);
}

namespace {

// Where the stream's dates put the sound of `at`, in its frames, and how far a read may go
// on from there; none where the stream has nothing dated for that moment. Each chunk leaves
// a mark, and the dates of a device that runs fast or slow move by a frame or so from one
// to the next: a run of dates goes on through the marks that move them by less than a
// piece (a read that stopped at each, or a moment between two, left silence in the middle
// of a piece), up to the first that moves them further (a fill, new dates).
struct Position {
  double frame = 0;
  std::uint64_t readEnd = 0;
};

}  // namespace

bool TimedMix::isVoice(const Stream& stream, Time at) const {
  // The oldest stream of its sink that still has audio from `at` on is the one heard.
  for (const auto& other : streams_) {
    if (other.get() == &stream) return true;
    if (other->sink != stream.sink) continue;
    if (!other->ended) return false;
    const std::optional<Time> end = coveredEnd(*other);
    if (end && *end > at) return false;
  }
  return true;
}

void TimedMix::mixStream(Stream& s, std::uint64_t first, std::size_t count, float* out) {
  const double jumpFrames = std::chrono::duration<double>(kJump).count() * rateHz_;
  const Time pieceTime = durationOfFrames(static_cast<double>(kPieceFrames), rateHz_);
  const auto positionAt = [&](Time at) -> std::optional<Position> {
    // The newest mark dated at or before `at`: later audio wins over earlier dates.
    for (std::size_t i = s.markCount; i-- > 0;) {
      const Mark& m = s.mark(i);
      if (m.date > at) continue;
      const double frame = static_cast<double>(m.frame) + std::chrono::duration<double>(at - m.date).count() * rateHz_;
      // A piece reads at most kPieceFrames (1 + kMostSteer) frames on from a read up to
      // kJump ahead of its dates.
      const double readsUpTo = frame + jumpFrames + kPieceFrames + 2;
      std::uint64_t readEnd = s.runEnd(i);
      for (std::size_t j = i + 1; j < s.markCount && static_cast<double>(readEnd) < readsUpTo; ++j) {
        const Mark& before = s.mark(j - 1);
        const Mark& next = s.mark(j);
        const Time moved = next.date - carried(before, next.frame);
        if (moved > pieceTime || moved < -pieceTime) break;
        readEnd = s.runEnd(j);
      }
      if (frame >= static_cast<double>(readEnd)) return std::nullopt;
      return Position{frame, readEnd};
    }
    return std::nullopt;
  };
  const double steerFrames = kSteerTime * rateHz_;
  const double freeFrames = std::chrono::duration<double>(kSteerFree).count() * rateHz_;
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = std::min(kPieceFrames, count - done);
    const Time at = outputTime(first + done);
    // A new stream is read once its dates hold (the output waited for it meanwhile).
    const std::optional<Position> target = isVoice(s, at) && !s.meter.young() ? positionAt(at) : std::nullopt;
    if (!target) {
      s.readPos.reset();
      done += piece;
      continue;
    }
    if (!s.readPos || std::abs(target->frame - *s.readPos) > jumpFrames) {
      // On a whole frame: read unsteered, the stream's frames then go out as they came,
      // with nothing of an interpolator's in them.
      s.readPos = std::round(target->frame);
      s.step = 1.0;
    } else {
      // Within kSteerFree of its dates a stream is read as it came, frame for frame; beyond
      // it, steered in proportion to the excess.
      const double error = target->frame - *s.readPos;
      const double excess = std::max(0.0, std::abs(error) - freeFrames);
      s.step = 1.0 + std::clamp(std::copysign(excess, error) / steerFrames, -kMostSteer, kMostSteer);
    }
    double pos = *s.readPos;
    const auto readEnd = static_cast<double>(target->readEnd);
    const auto storeFirst = static_cast<double>(s.storeFirst);
    float* dest = out + done * channels_;
    for (std::size_t i = 0; i < piece; ++i, pos += s.step, dest += channels_) {
      if (pos >= readEnd) break;
      if (pos < storeFirst) continue;  // let go beyond the store: nothing to read
      const double whole = std::floor(pos);
      const auto frac = static_cast<float>(pos - whole);
      const auto index = static_cast<std::size_t>(whole - storeFirst);
      const float* a = s.store.get() + index * channels_;
      // The last dated frame has no successor to lean towards yet.
      const float* b = whole + 1 < readEnd ? a + channels_ : a;
      for (std::size_t c = 0; c < channels_; ++c) dest[c] += a[c] + (b[c] - a[c]) * frac;
    }
    s.readPos = pos;
    done += piece;
  }
}

void TimedMix::forgetFinished() {
  const Time now = outputTime(framesOut_);
  std::erase_if(streams_, [this, now](const std::unique_ptr<Stream>& s) {
    if (!s->ended) return false;
    const std::optional<Time> end = coveredEnd(*s);
    return !end || *end <= now;
  });
  // What the output has passed is spent: each store keeps what its read still needs.
  for (const auto& s : streams_) {
    std::uint64_t needed = s->datedEnd;
    if (s->readPos) {
      needed = static_cast<std::uint64_t>(std::max(0.0, std::floor(*s->readPos) - 1));
    } else {
      for (std::size_t i = s->markCount; i-- > 0;) {
        const Mark& m = s->mark(i);
        if (m.date > now) continue;
        const double frame = static_cast<double>(m.frame) + std::chrono::duration<double>(now - m.date).count() * rateHz_ - 1;
        // Only its own run is spent: the marks after it are dated later than the output's
        // time (a fill, audio held while a stall settled), and their audio is still to come.
        needed = static_cast<std::uint64_t>(
            std::clamp(frame, static_cast<double>(m.frame), static_cast<double>(s->runEnd(i))));
        break;
      }
      if (s->markCount > 0 && s->mark(0).date > now) needed = s->storeFirst;
    }
    needed = std::clamp(needed, s->storeFirst, s->received);
    if (needed - s->storeFirst < kCompactFrames) continue;
    const std::size_t spent = static_cast<std::size_t>(needed - s->storeFirst);
    const std::size_t left = static_cast<std::size_t>(s->received - needed);
    std::memmove(s->store.get(), s->store.get() + spent * channels_, left * channels_ * sizeof(float));
    s->storeFirst = needed;
  }
}

}  // namespace pulse
