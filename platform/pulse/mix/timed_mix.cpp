#include "platform/pulse/mix/timed_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/pulse/mix/frame_time.h"

namespace pulse {

namespace {

// Time stops counting towards kWaitForOne this long after the last arrival of any stream:
// a frozen server holds every stream up at once, and none of them is to blame.
constexpr TimedMix::Time kQuietGrace = std::chrono::milliseconds(50);
// The output stops this far short of the newest dated audio of a stream it waits for: the
// steered read stands up to a few frames off the dates, and must find audio there.
constexpr TimedMix::Time kReadMargin = std::chrono::milliseconds(2);
// One chunk's date continues the one before within this (the dates move by at most 0.3 %
// of the audio between them); a larger step starts a run of its own.
constexpr TimedMix::Time kRunTolerance = std::chrono::milliseconds(2);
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
  bool delivered = false;      // a chunk came since it joined
  Time activeAtArrival{};      // active_ at its last chunk
  std::optional<double> readPos;  // where its read stands, in its frames; none: not reading
  double step = 1.0;

  const Mark& mark(std::size_t i) const { return marks[(markHead + i) % kMarks]; }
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
  if (Stream* const s = find(stream)) s->suspended = suspended;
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
  return !stream.ended && !stream.suspended && stream.delivered && active_ - stream.activeAtArrival < kWaitForOne;
}

void TimedMix::chunk(std::uint64_t id, Time arrival, const float* frames, std::size_t count) {
  Stream* const s = find(id);
  if (s == nullptr || s->ended || count == 0) return;
  // A stream that was no longer waited for comes back from its device idling or waking:
  // nothing of it was lost, and it is dated afresh by its own arrivals.
  if (s->delivered && !awaited(*s)) {
    s->meter.restart();
    s->datedEnd = s->received;  // anything still undated from before is let go
  }
  observe(arrival, true);
  s->delivered = true;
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
}

std::optional<TimedMix::Time> TimedMix::coveredEnd(const Stream& stream) const {
  if (stream.markCount == 0) return std::nullopt;
  const Mark& last = stream.mark(stream.markCount - 1);
  if (stream.datedEnd <= last.frame) return last.date;
  return last.date + durationOfFrames(static_cast<double>(stream.datedEnd - last.frame), rateHz_);
}

TimedMix::Time TimedMix::outputTime(std::uint64_t frame) const {
  return *start_ + durationOfFrames(static_cast<double>(frame), rateHz_);
}

std::uint64_t TimedMix::reachableFrame(Time now) const {
  bool anyAwaited = false;
  Time reach = now;
  for (const auto& s : streams_) {
    if (!awaited(*s)) continue;
    const std::optional<Time> end = coveredEnd(*s);
    if (!end) continue;
    anyAwaited = true;
    reach = std::min(reach, *end - kReadMargin);
  }
  // Nothing to wait for, or waited long enough for streams that deliver nothing at all.
  if (!anyAwaited) reach = now - kQuietHeldBack;
  else if (waitedForAll_ >= kWaitForAll) reach = std::max(reach, now - kQuietHeldBack);
  if (reach <= *start_) return 0;
  return static_cast<std::uint64_t>(std::floor(std::chrono::duration<double>(reach - *start_).count() * rateHz_));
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

// Where the stream's dates put the sound of `at`, in its frames, and where that run of
// dated frames ends; none where the stream has nothing dated for that moment.
struct Position {
  double frame = 0;
  std::uint64_t runEnd = 0;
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
  const auto positionAt = [this, &s](Time at) -> std::optional<Position> {
    // The newest mark dated at or before `at`: later audio wins over earlier dates.
    for (std::size_t i = s.markCount; i-- > 0;) {
      const Mark& m = s.mark(i);
      if (m.date > at) continue;
      // The run of audio goes on through later marks that continue its dates (a chunk's
      // date is a small step from where the one before ends); it ends where a mark's date
      // leaps (silence the server's loss left, or audio dated again).
      std::uint64_t runEnd = s.datedEnd;
      for (std::size_t j = i + 1; j < s.markCount; ++j) {
        const Mark& before = s.mark(j - 1);
        const Mark& next = s.mark(j);
        const Time continued = before.date + durationOfFrames(static_cast<double>(next.frame - before.frame), rateHz_);
        if (next.date - continued > kRunTolerance || continued - next.date > kRunTolerance) {
          runEnd = next.frame;
          break;
        }
      }
      const double frame = static_cast<double>(m.frame) + std::chrono::duration<double>(at - m.date).count() * rateHz_;
      if (frame >= static_cast<double>(runEnd)) return std::nullopt;
      return Position{frame, runEnd};
    }
    return std::nullopt;
  };
  const double jumpFrames = std::chrono::duration<double>(kJump).count() * rateHz_;
  const double steerFrames = kSteerTime * rateHz_;
  const double freeFrames = std::chrono::duration<double>(kSteerFree).count() * rateHz_;
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = std::min(kPieceFrames, count - done);
    const Time at = outputTime(first + done);
    const std::optional<Position> target = isVoice(s, at) ? positionAt(at) : std::nullopt;
    if (!target) {
      s.readPos.reset();
      done += piece;
      continue;
    }
    if (!s.readPos || std::abs(target->frame - *s.readPos) > jumpFrames) {
      s.readPos = target->frame;
      s.step = 1.0;
    } else {
      // Within kSteerFree of its dates a stream is read as it came, frame for frame; beyond
      // it, steered in proportion to the excess.
      const double error = target->frame - *s.readPos;
      const double excess = std::max(0.0, std::abs(error) - freeFrames);
      s.step = 1.0 + std::clamp(std::copysign(excess, error) / steerFrames, -kMostSteer, kMostSteer);
    }
    double pos = *s.readPos;
    const auto runEnd = static_cast<double>(target->runEnd);
    const auto storeFirst = static_cast<double>(s.storeFirst);
    float* dest = out + done * channels_;
    const auto last = static_cast<std::int64_t>(target->runEnd) - 1;
    const auto firstKept = static_cast<std::int64_t>(s.storeFirst);
    for (std::size_t i = 0; i < piece; ++i, pos += s.step, dest += channels_) {
      if (pos >= runEnd) break;
      if (pos < storeFirst) continue;  // let go beyond the store: nothing to read
      const double whole = std::floor(pos);
      const auto t = static_cast<float>(pos - whole);
      // Four frames around the position (Catmull-Rom): at 5 kHz it loses 0.03 dB halfway
      // between frames, where a straight line between two lost 0.5 dB; on a frame it is the
      // frame itself. Past either end of the run the end frame stands in.
      const auto near = static_cast<std::int64_t>(whole);
      const auto frame = [&](std::int64_t index) {
        const std::int64_t kept = std::clamp(index, firstKept, std::max(last, firstKept));
        return s.store.get() + static_cast<std::size_t>(kept - firstKept) * channels_;
      };
      const float* p0 = frame(near - 1);
      const float* p1 = frame(near);
      const float* p2 = frame(near + 1);
      const float* p3 = frame(near + 2);
      for (std::size_t c = 0; c < channels_; ++c) {
        const float a = -0.5f * p0[c] + 1.5f * p1[c] - 1.5f * p2[c] + 0.5f * p3[c];
        const float b = p0[c] - 2.5f * p1[c] + 2.0f * p2[c] - 0.5f * p3[c];
        const float d = -0.5f * p0[c] + 0.5f * p2[c];
        dest[c] += ((a * t + b) * t + d) * t + p1[c];
      }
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
        needed = static_cast<std::uint64_t>(std::clamp(frame, static_cast<double>(m.frame), static_cast<double>(s->datedEnd)));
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
