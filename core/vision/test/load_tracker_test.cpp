#include "core/vision/load_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hub::vision {
namespace {

using namespace std::chrono_literals;

const LoadClock::time_point m0 = LoadClock::time_point{} + 1000h;

// A worker at 10 fps whose pump delivers a chosen rate; one sample a second, evaluations every
// 5 s.
struct LoadFixture {
  SaturationTracker tracker = new_saturation_tracker(10.0f, m0);
  std::uint64_t frames = 0;
  int second = 0;

  // Runs `evaluations` periods of 5 s at `fps`; returns the level after each evaluation, plus
  // 10 when the evaluation reported a change.
  std::vector<int> run(double fps, int evaluations) {
    std::vector<int> out;
    for (int e = 0; e < evaluations; ++e) {
      for (int i = 0; i < 5; ++i) {
        ++second;
        frames += static_cast<std::uint64_t>(fps);
        note_processed_frame(tracker, frames, m0 + std::chrono::seconds(second));
      }
      const bool changed = evaluate_saturation(tracker, m0 + std::chrono::seconds(second));
      out.push_back(tracker.level + (changed ? 10 : 0));
    }
    return out;
  }
};

TEST(SaturationTracker, StepsUpPerTwoLowEvaluationsThenAdvises) {
  LoadFixture f;
  // Samples start at 1 s: the first evaluation with a sample 15 s old is the one at 20 s.
  EXPECT_EQ(f.run(2, 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(f.run(2, 6), (std::vector<int>{0, 11, 1, 12, 2, 13}));
  EXPECT_FALSE(f.tracker.degrade_advised);
  EXPECT_EQ(f.run(2, 2), (std::vector<int>{3, 13}));
  EXPECT_TRUE(f.tracker.degrade_advised);
  // Already advised: two more low evaluations change nothing.
  EXPECT_EQ(f.run(2, 2), (std::vector<int>{3, 3}));
}

TEST(SaturationTracker, StepsDownPerThreeHighEvaluationsAndClearsTheAdvice) {
  LoadFixture f;
  f.run(2, 13);
  ASSERT_EQ(f.tracker.level, 3);
  ASSERT_TRUE(f.tracker.degrade_advised);
  // The 15 s look-back needs three evaluations to see only the new rate.
  EXPECT_EQ(f.run(10, 3), (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(f.run(10, 3), (std::vector<int>{3, 12, 2}));
  EXPECT_FALSE(f.tracker.degrade_advised);
  EXPECT_EQ(f.run(10, 6), (std::vector<int>{2, 11, 1, 1, 10, 0}));
  // At level 0 without advice a high streak changes nothing.
  EXPECT_EQ(f.run(10, 3), (std::vector<int>{0, 0, 0}));
}

TEST(SaturationTracker, MiddleRateBreaksBothStreaks) {
  LoadFixture low;
  low.run(2, 4);  // one low evaluation counted at 20 s
  ASSERT_EQ(low.tracker.low_streak, 1);
  low.run(20, 1);  // 8 fps over the look-back
  EXPECT_EQ(low.tracker.low_streak, 0);
  EXPECT_EQ(low.tracker.level, 0);

  LoadFixture high;
  high.run(10, 4);
  ASSERT_EQ(high.tracker.high_streak, 1);
  high.run(7, 1);  // exactly 9 fps is not above 0.9 of the target
  EXPECT_EQ(high.tracker.high_streak, 0);
}

TEST(SaturationTracker, CounterGoingBackCountsAsNoFrames) {
  LoadFixture f;
  f.run(10, 4);
  f.frames = 0;
  EXPECT_EQ(f.run(10, 2), (std::vector<int>{0, 11}));
}

TEST(SaturationTracker, EvaluatesAtMostEveryFiveWholeSeconds) {
  SaturationTracker t = new_saturation_tracker(10.0f, m0);
  for (int s = 0; s <= 20; ++s) note_processed_frame(t, 0, m0 + std::chrono::seconds(s));
  EXPECT_FALSE(evaluate_saturation(t, m0 + 4999ms));
  EXPECT_EQ(t.last_check, m0);
  EXPECT_FALSE(evaluate_saturation(t, m0 + 20s));  // low streak 1 only
  EXPECT_EQ(t.last_check, m0 + 20s);
  EXPECT_EQ(t.low_streak, 1);
  EXPECT_FALSE(evaluate_saturation(t, m0 + 24999ms));
  EXPECT_EQ(t.low_streak, 1);
  EXPECT_TRUE(evaluate_saturation(t, m0 + 25s));
  EXPECT_EQ(t.level, 1);
}

TEST(SaturationTracker, NeedsASampleFifteenSecondsOld) {
  SaturationTracker t = new_saturation_tracker(10.0f, m0);
  EXPECT_FALSE(evaluate_saturation(t, m0 + 5s));  // no samples
  EXPECT_EQ(t.last_check, m0 + 5s);
  for (int s = 6; s <= 20; ++s) note_processed_frame(t, 0, m0 + std::chrono::seconds(s));
  EXPECT_FALSE(evaluate_saturation(t, m0 + 20s));  // oldest is 14 s old
  EXPECT_EQ(t.low_streak, 0);
  EXPECT_FALSE(evaluate_saturation(t, m0 + 25s));
  EXPECT_EQ(t.low_streak, 1);
}

TEST(SaturationTracker, KeepsFortySecondsOfSamples) {
  SaturationTracker t = new_saturation_tracker(10.0f, m0);
  note_processed_frame(t, 1, m0);
  note_processed_frame(t, 2, m0 + 1ms);
  note_processed_frame(t, 3, m0 + 40s);
  ASSERT_EQ(t.samples.size(), 3u);  // exactly 40 s old stays
  note_processed_frame(t, 4, m0 + 40s + 1ns);
  ASSERT_EQ(t.samples.size(), 3u);
  EXPECT_EQ(t.samples.front().second, 2u);
}

}  // namespace
}  // namespace hub::vision
