#include "timed_mix_rig.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>

#include "platform/pulse/mix/timed_mix.h"

// Every operator new in the test binary is counted, so that a run can tell whether the mix
// allocated inside chunk() or pull(): a counting pass-through to malloc, nothing else.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t bytes) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(bytes != 0 ? bytes : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
// std::stable_sort's buffer comes from these: theirs would be freed by the delete below.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(bytes != 0 ? bytes : 1);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace timed_mix_rig {

namespace {

using pulse::TimedMix;
using Time = TimedMix::Time;

constexpr double kRateHz = 48000.0;
constexpr std::size_t kChannels = 2;
constexpr std::uint64_t kFragmentFrames = 960;  // 20 ms
constexpr std::uint64_t kCycleFrames = 1024;    // PipeWire's quantum
constexpr std::uint64_t kClickFrames = 240;     // 5 ms
constexpr float kClickMark = 0.25f;
// The monotonic clock at the run's second 0: far from its epoch, as on a real machine.
constexpr double kClockBase = 1000.0;

Time toTime(double seconds) { return Time(std::llround((kClockBase + seconds) * 1e9)); }
double toSeconds(Time time) { return static_cast<double>(time.count()) * 1e-9 - kClockBase; }

struct Click {
  std::size_t device = 0;
  std::uint64_t firstFrame = 0;  // on the device's own frames
  double captured = 0.0;         // when that frame sounded
  std::uint32_t mostCovered = 0; // frames of it the best-covering stream delivered
  // What the output held.
  std::size_t bursts = 0;
  std::uint64_t onset = 0;       // output frame of its first full-level frame
  std::uint64_t fullFrames = 0;
  bool doubled = false;
};

struct Delivery {
  double arrival = 0.0;
  std::size_t stream = 0;  // index into the scenario's streams
  std::uint64_t deviceFrame = 0;
  std::size_t frames = 0;
};

enum class ActionKind { kStart, kAdd, kEnd, kSuspend, kResume };
struct Action {
  double at = 0.0;
  ActionKind kind = ActionKind::kStart;
  std::size_t stream = 0;
};

bool within(double t, const Span& span) { return t >= span.from && t < span.to; }

class World {
 public:
  explicit World(const Scenario& scenario) : scenario_(scenario) {
    for (const Device& device : scenario.devices) deviceRates_.push_back(kRateHz * (1.0 + device.ppm * 1e-6));
    placeClicks();
    for (std::size_t s = 0; s < scenario.streams.size(); ++s) deliver(s);
    std::stable_sort(deliveries.begin(), deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.arrival < b.arrival; });
    level_ = 0.6 / static_cast<double>(clicks.size() + 1);
  }

  double timeOfFrame(std::size_t device, std::uint64_t frame) const {
    return static_cast<double>(frame) / deviceRates_[device];
  }
  std::uint64_t frameAt(std::size_t device, double seconds) const {
    return static_cast<std::uint64_t>(std::ceil(std::max(0.0, seconds) * deviceRates_[device]));
  }
  float levelOf(std::size_t click) const { return static_cast<float>(0.2 + level_ * static_cast<double>(click + 1)); }
  std::optional<std::size_t> clickOfLevel(float level) const {
    const double index = std::round((static_cast<double>(level) - 0.2) / level_) - 1;
    if (index < 0 || index >= static_cast<double>(clicks.size())) return std::nullopt;
    const auto click = static_cast<std::size_t>(index);
    if (std::abs(level - levelOf(click)) > 1e-6f) return std::nullopt;
    return click;
  }

  // The device's frames [first, first + frames) into `out`.
  void render(std::size_t device, std::uint64_t first, std::size_t frames, float* out) const {
    std::fill(out, out + frames * kChannels, 0.0f);
    const std::vector<std::size_t>& list = deviceClicks_[device];
    auto it = std::lower_bound(list.begin(), list.end(), first, [this](std::size_t c, std::uint64_t f) {
      return clicks[c].firstFrame + kClickFrames <= f;
    });
    for (; it != list.end() && clicks[*it].firstFrame < first + frames; ++it) {
      const Click& click = clicks[*it];
      const std::uint64_t from = std::max(first, click.firstFrame);
      const std::uint64_t to = std::min(first + frames, click.firstFrame + kClickFrames);
      for (std::uint64_t f = from; f < to; ++f) {
        out[(f - first) * kChannels] = levelOf(*it);
        out[(f - first) * kChannels + 1] = kClickMark;
      }
    }
  }

  std::vector<Click> clicks;            // of every device, each device's in time order
  std::vector<Delivery> deliveries;     // of every stream, in order of arrival

 private:
  void placeClicks() {
    deviceClicks_.resize(scenario_.devices.size());
    for (std::size_t d = 0; d < scenario_.devices.size(); ++d) {
      const Device& device = scenario_.devices[d];
      const double last = std::min(device.lastClick, scenario_.runSeconds - 1.0);
      for (double t = device.firstClick; t <= last; t += device.clickEvery) {
        const bool silent = std::any_of(scenario_.silences.begin(), scenario_.silences.end(), [&](const Silence& s) {
          return s.device == d && t > s.span.from - 0.02 && t < s.span.to + 0.02;
        });
        if (silent) continue;
        Click click;
        click.device = d;
        click.firstFrame = frameAt(d, t);
        click.captured = timeOfFrame(d, click.firstFrame);
        deviceClicks_[d].push_back(clicks.size());
        clicks.push_back(click);
      }
    }
  }

  // Every chunk one stream delivers, with the clicks it covers.
  void deliver(std::size_t s) {
    const Stream& stream = scenario_.streams[s];
    const std::size_t d = stream.device;
    const bool pipeWire = scenario_.server == Server::kPipeWire;
    std::mt19937 random(scenario_.seed * 7919u + static_cast<unsigned>(s));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::uint32_t> covered(deviceClicks_[d].size(), 0);
    const std::uint64_t firstEnd = frameAt(d, stream.addAt + stream.firstChunkAfter);
    std::uint64_t f = firstEnd > kFragmentFrames ? firstEnd - kFragmentFrames : 0;
    double lastArrival = -kNever;
    bool first = true;
    std::size_t backlog = 0;
    for (;;) {
      const std::uint64_t end = f + kFragmentFrames;
      const double completed = timeOfFrame(d, end);
      if (completed >= scenario_.runSeconds) break;
      // A silent device, or a PipeWire server frozen: that audio is never delivered.
      std::optional<double> resume;
      for (const Silence& silence : scenario_.silences) {
        if (silence.device == d && within(completed, silence.span)) resume = silence.span.to;
      }
      if (pipeWire) {
        for (const Span& freeze : scenario_.freezes) {
          if (within(completed, freeze)) resume = freeze.to;
        }
      }
      if (resume) {
        f = frameAt(d, *resume);
        continue;
      }
      const std::uint64_t cycleEnd = (end + kCycleFrames - 1) / kCycleFrames * kCycleFrames;
      double arrival = pipeWire ? timeOfFrame(d, cycleEnd) + 0.0005 * unit(random)
                                : completed + 0.0005 + 0.003 * unit(random);
      if (completed < scenario_.devices[d].renderAheadUntil) arrival -= scenario_.devices[d].renderAhead;
      if (unit(random) < scenario_.loadedChance) arrival += 0.012 * unit(random);
      for (const Span& freeze : scenario_.freezes) {
        if (within(arrival, freeze)) arrival = freeze.to + 0.00002 * static_cast<double>(backlog++);
      }
      if (first) arrival += stream.firstChunkLate;
      first = false;
      for (const Span& pause : scenario_.pauses) {
        if (within(arrival, pause)) arrival = pause.to;
      }
      arrival = std::max(arrival, lastArrival);
      if (arrival > stream.endAt || arrival >= scenario_.runSeconds) break;
      lastArrival = arrival;
      if (!pipeWire && unit(random) < 0.2) {
        // The server handed it on in two reads, in one turn of the loop: the backend joins
        // them and hands the fragment on once the second has come.
        lastArrival = arrival + 0.0005 * unit(random);
        deliveries.push_back({lastArrival, s, f, kFragmentFrames});
      } else {
        deliveries.push_back({arrival, s, f, kFragmentFrames});
      }
      cover(d, f, end, covered);
      f = end;
    }
    for (std::size_t i = 0; i < covered.size(); ++i) {
      Click& click = clicks[deviceClicks_[d][i]];
      click.mostCovered = std::max(click.mostCovered, covered[i]);
    }
  }

  void cover(std::size_t d, std::uint64_t from, std::uint64_t to, std::vector<std::uint32_t>& covered) const {
    const std::vector<std::size_t>& list = deviceClicks_[d];
    const auto firstIt = std::lower_bound(list.begin(), list.end(), from, [this](std::size_t c, std::uint64_t f) {
      return clicks[c].firstFrame + kClickFrames <= f;
    });
    for (auto i = static_cast<std::size_t>(firstIt - list.begin()); i < list.size(); ++i) {
      const Click& click = clicks[list[i]];
      if (click.firstFrame >= to) break;
      const std::uint64_t a = std::max(from, click.firstFrame);
      const std::uint64_t b = std::min(to, click.firstFrame + kClickFrames);
      if (b > a) covered[i] += static_cast<std::uint32_t>(b - a);
    }
  }

  const Scenario& scenario_;
  std::vector<double> deviceRates_;
  std::vector<std::vector<std::size_t>> deviceClicks_;  // into clicks, in time order
  double level_ = 0.0;
};

// Reads the clicks out of the output as it is handed on, and checks every block.
class Listener {
 public:
  Listener(World& world, Time start, Figures& figures) : world_(world), start_(start), figures_(figures) {}

  void block(const float* frames, std::size_t count, Time captureTime) {
    // Block n's first frame sounded at start + n / 48000 s, in whole nanoseconds.
    const Time exact = start_ + Time(static_cast<std::int64_t>(next_ * 62500 / 3));
    const Time off = captureTime - exact;
    if (count == 0 || count > 4800 || off > Time(1) || off < Time(-1)) {
      fault("block at frame " + std::to_string(next_) + " of " + std::to_string(count) + " frames is " +
            std::to_string(off.count()) + " ns off");
      ++figures_.blockFaults;
    }
    for (std::size_t i = 0; i < count; ++i) frame(next_ + i, frames[i * kChannels], frames[i * kChannels + 1]);
    next_ += count;
  }

  std::uint64_t frames() const { return next_; }

  void finish() {
    if (inBurst_) endBurst();
  }

  void fault(const std::string& what) {
    if (figures_.firstFault.empty()) figures_.firstFault = what;
  }

 private:
  void frame(std::uint64_t index, float level, float mark) {
    if (mark == 0.0f) {
      if (inBurst_) endBurst();
      return;
    }
    if (!inBurst_) {
      inBurst_ = true;
      burstFirst_ = index;
      full_ = 0;
      doubled_ = false;
    }
    if (mark > kClickMark + 1e-6f) doubled_ = true;
    if (mark != kClickMark) return;
    if (full_ == 0) {
      level_ = level;
      onset_ = index;
    } else if (level != level_) {
      doubled_ = true;
    }
    ++full_;
  }

  void endBurst() {
    inBurst_ = false;
    const std::optional<std::size_t> id = full_ > 0 ? world_.clickOfLevel(level_) : std::nullopt;
    if (!id) {
      fault("a burst at output frame " + std::to_string(burstFirst_) + " is no click's (" +
            std::to_string(full_) + " frames at a click's full level)");
      ++figures_.clicksDoubled;
      return;
    }
    Click& click = world_.clicks[*id];
    if (click.bursts++ == 0) {
      click.onset = onset_;
      click.fullFrames = full_;
    }
    click.doubled = click.doubled || doubled_;
  }

  World& world_;
  const Time start_;
  Figures& figures_;
  std::uint64_t next_ = 0;
  bool inBurst_ = false;
  bool doubled_ = false;
  float level_ = 0.0f;
  std::uint64_t burstFirst_ = 0;
  std::uint64_t onset_ = 0;
  std::uint64_t full_ = 0;
};

std::vector<Action> actionsOf(const Scenario& scenario) {
  std::vector<Action> actions;
  for (std::size_t s = 0; s < scenario.streams.size(); ++s) {
    actions.push_back({scenario.streams[s].addAt, ActionKind::kAdd, s});
    const double endAt = scenario.streams[s].endAt;
    if (endAt < scenario.runSeconds) actions.push_back({endAt, ActionKind::kEnd, s});
    for (const Silence& silence : scenario.silences) {
      if (!silence.suspended || silence.device != scenario.streams[s].device) continue;
      actions.push_back({silence.span.from, ActionKind::kSuspend, s});
      actions.push_back({silence.span.to, ActionKind::kResume, s});
    }
  }
  actions.push_back({scenario.startAt, ActionKind::kStart, 0});
  std::stable_sort(actions.begin(), actions.end(), [](const Action& a, const Action& b) { return a.at < b.at; });
  return actions;
}

// Where this thread next runs at or after `t`.
double runsAt(const Scenario& scenario, double t) {
  for (const Span& pause : scenario.pauses) {
    if (within(t, pause)) return pause.to;
  }
  return t;
}

void summarize(const Scenario& scenario, World& world, Listener& listener, Figures& figures) {
  bool anyHeard = false;
  bool anySettled = false;
  const bool listing = std::getenv("TIMED_MIX_RIG_CLICKS") != nullptr;
  for (std::size_t i = 0; i < world.clicks.size(); ++i) {
    const Click& click = world.clicks[i];
    const bool beforeStart = click.captured < scenario.startAt;
    const bool whole = click.mostCovered == kClickFrames && !beforeStart;
    const std::string name = "click " + std::to_string(i) + " at " + std::to_string(click.captured) + " s";
    if (!whole) {
      if (click.mostCovered > 0 && !beforeStart) ++figures.clicksUncertain;
      else if (click.bursts > 0) {
        ++figures.clicksUnexpected;
        listener.fault(name + " was heard, never delivered");
      }
      continue;
    }
    ++figures.clicksExpected;
    if (click.bursts == 0) {
      if (listing) std::printf("  click %zu device %zu at %.4f s: missing\n", i, click.device, click.captured);
      ++figures.clicksMissing;
      listener.fault(name + " is missing");
      continue;
    }
    if (click.bursts > 1) {
      ++figures.clicksTwice;
      listener.fault(name + " was heard " + std::to_string(click.bursts) + " times");
    }
    if (click.doubled) {
      ++figures.clicksDoubled;
      listener.fault(name + " overlaps another");
    }
    const auto length = static_cast<double>(click.fullFrames);
    if (std::abs(length - static_cast<double>(kClickFrames)) > 3) {
      ++figures.clicksCut;
      listener.fault(name + " is " + std::to_string(click.fullFrames) + " frames long");
    }
    if (click.bursts == 1 && !click.doubled && std::abs(length - static_cast<double>(kClickFrames)) <= 3) {
      ++figures.clicksHeardOnce;
    }
    const double delayMs = (scenario.startAt + static_cast<double>(click.onset) / kRateHz - click.captured) * 1e3;
    if (listing) {
      std::printf("  click %zu device %zu at %.4f s: delay %.3f ms, %zu bursts, %llu frames\n", i, click.device,
                  click.captured, delayMs, click.bursts, static_cast<unsigned long long>(click.fullFrames));
    }
    figures.leastDelayMs = anyHeard ? std::min(figures.leastDelayMs, delayMs) : delayMs;
    figures.mostDelayMs = anyHeard ? std::max(figures.mostDelayMs, delayMs) : delayMs;
    anyHeard = true;
    if (click.captured < scenario.settledFrom) continue;
    figures.leastSettledDelayMs = anySettled ? std::min(figures.leastSettledDelayMs, delayMs) : delayMs;
    figures.mostSettledDelayMs = anySettled ? std::max(figures.mostSettledDelayMs, delayMs) : delayMs;
    anySettled = true;
    ++figures.clicksSettled;
  }
}

}  // namespace

Figures run(const Scenario& scenario) {
  Figures figures;
  World world(scenario);
  const std::vector<Action> actions = actionsOf(scenario);
  TimedMix mix(kRateHz, kChannels);
  const Time start = toTime(scenario.startAt);
  Listener listener(world, start, figures);
  const TimedMix::Emit emit = [&listener](const float* frames, std::size_t count, Time captureTime) {
    listener.block(frames, count, captureTime);
  };
  std::vector<float> chunk(kFragmentFrames * kChannels);
  bool started = false;
  std::optional<double> timerAt;
  std::size_t nextDelivery = 0;
  std::size_t nextAction = 0;
  double now = 0.0;
  const auto pulled = [&](double at, bool flush) {
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    mix.pull(toTime(at), flush, emit);
    figures.allocations += allocations.load(std::memory_order_relaxed) - before;
    ++figures.pulls;
    if (!started) return;
    const double lagMs = (at - scenario.startAt - static_cast<double>(mix.framesOut()) / kRateHz) * 1e3;
    figures.mostLagMs = std::max(figures.mostLagMs, lagMs);
    figures.endLagMs = lagMs;
  };
  for (;;) {
    const std::vector<Delivery>& deliveries = world.deliveries;
    const double deliveryAt = nextDelivery < deliveries.size() ? deliveries[nextDelivery].arrival : kNever;
    const double actionAt = nextAction < actions.size() ? runsAt(scenario, actions[nextAction].at) : kNever;
    const double timer = timerAt ? runsAt(scenario, *timerAt) : kNever;
    now = std::min({deliveryAt, actionAt, timer});
    if (now >= scenario.runSeconds) break;
    if (deliveryAt == now) {
      const Delivery& d = world.deliveries[nextDelivery++];
      const Stream& stream = scenario.streams[d.stream];
      world.render(stream.device, d.deviceFrame, d.frames, chunk.data());
      const std::uint64_t before = allocations.load(std::memory_order_relaxed);
      mix.chunk(stream.id, toTime(now), chunk.data(), d.frames);
      figures.allocations += allocations.load(std::memory_order_relaxed) - before;
      pulled(now, false);
    } else if (actionAt == now) {
      const Action& action = actions[nextAction++];
      const Stream& stream = scenario.streams[action.stream];
      switch (action.kind) {
        case ActionKind::kStart: mix.start(toTime(now)); started = true; break;
        case ActionKind::kAdd: mix.addStream(stream.id, scenario.devices[stream.device].sink); break;
        case ActionKind::kEnd: mix.endStream(stream.id); break;
        case ActionKind::kSuspend: mix.setSuspended(stream.id, true); break;
        case ActionKind::kResume: mix.setSuspended(stream.id, false); break;
      }
    } else {
      pulled(now, true);
    }
    // The backend's timer: re-armed after everything it does, never in the past.
    const std::optional<Time> due = mix.nextPullDue(toTime(now));
    timerAt.reset();
    if (due) timerAt = std::max(toSeconds(*due), now + 0.001);
  }
  listener.finish();
  if (listener.frames() != mix.framesOut()) {
    listener.fault("the blocks held " + std::to_string(listener.frames()) + " frames, framesOut() says " +
                   std::to_string(mix.framesOut()));
    ++figures.blockFaults;
  }
  figures.framesDropped = mix.framesDropped();
  summarize(scenario, world, listener, figures);
  return figures;
}

}  // namespace timed_mix_rig
