#include "core/ws/pair_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace hub::ws {
namespace {

using namespace std::chrono_literals;

class Throttle : public ::testing::Test {
 protected:
  // n wrong codes one second apart; the back-off started by the last one.
  std::chrono::seconds fail(int n) {
    std::chrono::seconds started{0};
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(throttle_.admit()) << i;
      started = throttle_.record_failure();
      if (i + 1 < n) clock_.advance(1s);
    }
    return started;
  }

  rt::ManualClock clock_;
  PairThrottle throttle_{clock_};
};

TEST_F(Throttle, FiveFailuresWithinTheWindowStartABackOff) {
  EXPECT_EQ(fail(4), 0s);
  EXPECT_TRUE(throttle_.admit());
  EXPECT_EQ(throttle_.record_failure(), 5s);
  EXPECT_FALSE(throttle_.admit());
  clock_.advance(4999ms);
  EXPECT_FALSE(throttle_.admit());
  clock_.advance(1ms);
  EXPECT_TRUE(throttle_.admit());
}

TEST_F(Throttle, FailuresOlderThanTheWindowDoNotCount) {
  EXPECT_EQ(fail(4), 0s);
  clock_.advance(60s);  // the first three are now a minute old or more
  EXPECT_EQ(throttle_.record_failure(), 0s);
  EXPECT_TRUE(throttle_.admit());
}

TEST_F(Throttle, BackOffDoublesUpToAMinute) {
  const std::vector<std::chrono::seconds> expected = {5s, 10s, 20s, 40s, 60s, 60s};
  for (std::chrono::seconds want : expected) {
    EXPECT_EQ(fail(5), want);
    clock_.advance(want);
  }
}

TEST_F(Throttle, SuccessOrAQuietMinuteStartsOver) {
  EXPECT_EQ(fail(5), 5s);
  clock_.advance(5s);
  EXPECT_EQ(fail(5), 10s);
  clock_.advance(10s);
  throttle_.record_success();
  EXPECT_EQ(fail(5), 5s);

  clock_.advance(5s);
  EXPECT_EQ(fail(5), 10s);
  clock_.advance(10s + 60s);  // a minute without attempts after the back-off
  EXPECT_EQ(fail(5), 5s);
}

}  // namespace
}  // namespace hub::ws
