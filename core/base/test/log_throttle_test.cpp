#include "core/base/log_throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "testing/log_capture.hpp"

namespace hub::log {
namespace {

using namespace std::chrono_literals;

TEST(LineThrottle, PassesABurstAWindowAndReportsWhatItHeldBack) {
  rt::ManualClock clock;
  LineThrottle throttle("握手失败", clock, {.burst = 3, .window = 60s});
  struct Step {
    rt::Clock::duration advance;
    bool pass;
    std::uint64_t held_back;
  };
  const Step steps[] = {
      {0s, true, 0},   {1s, true, 0},   {1s, true, 0},   // the burst
      {1s, false, 0},  {50s, false, 0}, {6s, false, 0},  // held until 60 s after the first
      {1s, true, 3},                                     // a new window, with the count
      {0s, true, 0},   {0s, true, 0},   {0s, false, 0},
      {120s, true, 1},  // long quiet: one line, the count once
      {60s, true, 0},
  };
  int i = 0;
  for (const Step& s : steps) {
    clock.advance(s.advance);
    const auto d = throttle.admit();
    EXPECT_EQ(d.pass, s.pass) << "step " << i;
    EXPECT_EQ(d.held_back, s.held_back) << "step " << i;
    ++i;
  }
}

TEST(LineThrottle, LogsTheCountLineBeforeTheLineThatPasses) {
  rt::ManualClock clock;
  LineThrottle throttle("WS 握手失败", clock, {.burst = 1, .window = 60s});
  hub::testing::LogCapture log("throttle-test");
  auto& logger = get("throttle-test");
  std::vector<bool> went;
  for (int i = 0; i < 4; ++i) went.push_back(throttle.log(logger, spdlog::level::warn, "n={}", i));
  clock.advance(60s);
  went.push_back(throttle.log(logger, spdlog::level::warn, "n={}", 4));
  EXPECT_EQ(went, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(log.text(),
            "warning n=0\n"
            "warning 限流：上一个 60 秒内另有 3 条「WS 握手失败」未记录\n"
            "warning n=4\n");
}

}  // namespace
}  // namespace hub::log
