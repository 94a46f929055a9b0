// The pacer's holdback on scripted timelines: frames wait while a heard sink lags, go on in
// order once it is covered, and never wait past the limit, whatever arrives.
#include "platform/pulse/pacer_holdback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace pulse_test {
namespace {

using pulse::PacerHoldback;
using Clock = PacerHoldback::Clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kHoldbackChannels = 2;
constexpr double kHoldbackRateHz = 48000.0;

// Frame n of the pacer carries n on both channels, so order and loss show in what goes on.
std::vector<float> pacerFrames(std::size_t first, std::size_t count) {
  std::vector<float> frames(count * kHoldbackChannels);
  for (std::size_t i = 0; i < count; ++i) {
    frames[i * 2] = frames[i * 2 + 1] = static_cast<float>(first + i);
  }
  return frames;
}

// One step of a timeline: at `atMs`, the pacer delivers `pacerFrames` (0: none), then the
// sinks can cover `covered` frames; afterwards `handedOn` frames in all have gone on.
struct Step {
  int atMs;
  std::size_t pacerFrames;
  std::size_t covered;
  std::size_t handedOn;
};

struct Timeline {
  const char* name;
  std::vector<Step> steps;
};

class PacerHoldbackTimeline : public testing::TestWithParam<Timeline> {};

TEST_P(PacerHoldbackTimeline, HandsOnInOrderWhenCoveredOrOverdue) {
  auto holdback = PacerHoldback::make(kHoldbackChannels, kHoldbackRateHz);
  ASSERT_NE(holdback, nullptr);
  const Clock::time_point start{};
  std::size_t delivered = 0;
  std::vector<float> out;
  const PacerHoldback::Release collect = [&](float* frames, std::size_t count, PacerHoldback::CaptureTime) {
    out.insert(out.end(), frames, frames + count * kHoldbackChannels);
  };
  for (const Step& step : GetParam().steps) {
    const Clock::time_point now = start + milliseconds(step.atMs);
    if (step.pacerFrames > 0) {
      const std::vector<float> frames = pacerFrames(delivered, step.pacerFrames);
      holdback->hold(frames.data(), step.pacerFrames, std::nullopt, now, collect);
      delivered += step.pacerFrames;
    }
    holdback->release(step.covered, now, collect);
    EXPECT_EQ(out.size() / kHoldbackChannels, step.handedOn) << "at " << step.atMs << " ms";
    EXPECT_EQ(holdback->heldFrames(), delivered - out.size() / kHoldbackChannels);
  }
  // Whatever went on went on whole and in order.
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], static_cast<float>(i / kHoldbackChannels)) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timelines, PacerHoldbackTimeline,
    testing::Values(
        Timeline{"CoveredAtOnceGoesOnAtOnce", {{0, 960, 960, 960}, {20, 960, 960, 1920}}},
        // A sink 8 ms short: what it covers goes, the rest waits for its next delivery.
        Timeline{"ALaggingSinkHoldsTheRestUntilItDelivers", {{0, 960, 576, 576}, {5, 0, 384, 960}, {20, 960, 960, 1920}}},
        // Nothing covered for a while: nothing goes until a frame has waited 100 ms, then
        // exactly the frames that old.
        Timeline{"NothingWaitsPastTheLimit",
                 {{0, 960, 0, 0}, {20, 960, 0, 0}, {99, 0, 0, 0}, {100, 0, 0, 960}, {120, 960, 0, 1920},
                  {200, 0, 0, 1920}, {220, 0, 0, 2880}}},
        // A late sink's burst covers all that waited at once.
        Timeline{"ABurstReleasesAllThatWaited", {{0, 960, 0, 0}, {20, 960, 0, 0}, {40, 960, 0, 0}, {45, 0, 2880, 2880}}},
        // More than it can hold (0.4 s): the oldest go on rather than being lost.
        Timeline{"BeyondItsCapacityTheOldestGoOn", {{0, 19200, 0, 0}, {1, 960, 0, 960}, {2, 4800, 0, 5760}}}),
    [](const testing::TestParamInfo<Timeline>& param) { return std::string(param.param.name); });

TEST(PacerHoldback, ReleaseAllEmptiesItInOrder) {
  auto holdback = PacerHoldback::make(kHoldbackChannels, kHoldbackRateHz);
  ASSERT_NE(holdback, nullptr);
  std::vector<float> out;
  const PacerHoldback::Release collect = [&](float* frames, std::size_t count, PacerHoldback::CaptureTime) {
    out.insert(out.end(), frames, frames + count * kHoldbackChannels);
  };
  // Many small arrivals, more than it keeps track of one by one, across the ring's end.
  std::size_t delivered = 0;
  for (int i = 0; i < 200; ++i) {
    const std::vector<float> frames = pacerFrames(delivered, 101);
    holdback->hold(frames.data(), 101, std::nullopt, Clock::time_point{} + milliseconds(i), collect);
    delivered += 101;
  }
  holdback->releaseAll(collect);
  EXPECT_TRUE(holdback->empty());
  ASSERT_EQ(out.size(), delivered * kHoldbackChannels);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i / kHoldbackChannels));
}

TEST(PacerHoldback, IsNotMadeForWhatItCannotServe) {
  EXPECT_EQ(PacerHoldback::make(0, kHoldbackRateHz), nullptr);
  EXPECT_EQ(PacerHoldback::make(2, 0.0), nullptr);
  EXPECT_EQ(PacerHoldback::make(2, -48000.0), nullptr);
}

// Held audio keeps its capture times: each piece handed on is dated where its first frame
// stood in the chunk it came from, however the release cuts it (by what the sinks cover,
// at the ring's end), and an undated chunk stays undated.
TEST(PacerHoldback, EachPieceHandedOnKeepsItsCaptureTime) {
  constexpr double kRate = 48000.0;
  auto holdback = PacerHoldback::make(2, kRate);
  ASSERT_NE(holdback, nullptr);
  using Duration = Clock::duration;
  const auto framesAt = [](std::size_t frames) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(static_cast<double>(frames) / kRate));
  };
  struct Piece {
    std::size_t frames;
    PacerHoldback::CaptureTime date;
  };
  std::vector<Piece> out;
  const PacerHoldback::Release collect = [&](float*, std::size_t count, PacerHoldback::CaptureTime date) {
    out.push_back({count, date});
  };
  const std::vector<float> frames(960 * 2, 0.5f);
  const Clock::time_point now{};
  // Ring positions walk on with every round, so the later rounds wrap inside a chunk.
  for (int round = 0; round < 30; ++round) {
    out.clear();
    const Duration date = milliseconds(1000 + 40 * round);
    holdback->hold(frames.data(), 960, date, now, collect);
    holdback->hold(frames.data(), 960, std::nullopt, now, collect);
    holdback->release(500, now, collect);   // what the sinks cover: part of the first chunk
    holdback->release(1000, now, collect);  // the rest of it, and part of the undated one
    holdback->releaseAll(collect);
    std::size_t at = 0;
    for (const Piece& piece : out) {
      if (at < 960) {
        ASSERT_TRUE(piece.date.has_value()) << "round " << round << ", frame " << at;
        // To the nanosecond's rounding of each piece's length.
        EXPECT_NEAR(static_cast<double>(piece.date->count()), static_cast<double>((date + framesAt(at)).count()), 4.0)
            << "round " << round << ", frame " << at;
      } else {
        EXPECT_FALSE(piece.date.has_value()) << "round " << round << ", frame " << at;
      }
      at += piece.frames;
    }
    EXPECT_EQ(at, 1920u);
  }
}

}  // namespace
}  // namespace pulse_test
