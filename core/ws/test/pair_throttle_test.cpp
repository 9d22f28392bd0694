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

namespace hub::ws {
namespace {

class ThrottlePerClient : public ::testing::Test {
 protected:
  std::chrono::seconds fail(PairThrottle& t, std::string_view client, int n) {
    std::chrono::seconds started{0};
    for (int i = 0; i < n; ++i) started = t.record_failure(client);
    return started;
  }

  rt::ManualClock clock_;
};

TEST_F(ThrottlePerClient, ClientsCountAndRecoverApart) {
  PairThrottle t(clock_);
  EXPECT_EQ(fail(t, "page", 5), 5s);
  EXPECT_FALSE(t.admit("page"));
  EXPECT_TRUE(t.admit("app"));
  EXPECT_EQ(fail(t, "app", 4), 0s);  // the page's failures are not the app's
  t.record_success("app");
  EXPECT_FALSE(t.admit("page"));  // another client's right code lifts nothing
  clock_.advance(5s);
  EXPECT_TRUE(t.admit("page"));
  EXPECT_EQ(fail(t, "page", 5), 10s);  // and the page's doubling goes on
}

TEST_F(ThrottlePerClient, TheTableIsBoundedAndForgetsTheOldestFirst) {
  PairThrottle t(clock_, PairThrottleLimits{.max_clients = 3});
  EXPECT_EQ(fail(t, "a", 5), 5s);
  clock_.advance(1s);
  fail(t, "b", 1);
  clock_.advance(1s);
  fail(t, "c", 1);
  clock_.advance(1s);
  fail(t, "d", 1);  // full: "a", heard from least recently, goes
  EXPECT_EQ(t.tracked_clients(), 3u);
  EXPECT_TRUE(t.admit("a"));

  // Clients whose failures and back-off have lapsed make room before anyone is evicted.
  PairThrottle u(clock_, PairThrottleLimits{.max_clients = 3});
  EXPECT_EQ(fail(u, "old page", 5), 5s);
  clock_.advance(1s);
  fail(u, "b", 1);
  clock_.advance(61s);  // "b" has lapsed; the page's doubling has not (5 s + a quiet minute)
  fail(u, "c", 1);
  fail(u, "d", 1);
  EXPECT_EQ(u.tracked_clients(), 3u);
  EXPECT_EQ(fail(u, "old page", 5), 10s);
}

}  // namespace
}  // namespace hub::ws
