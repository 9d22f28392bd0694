// Runs with TZ=Europe/Berlin (set by CTest): segment names inside the clock changes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/recording/segments.hpp"

namespace hub::recording {
namespace {

using std::chrono::sys_days;

SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(std::chrono::year{y} / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(SegmentNamesAcrossClockChanges, AmbiguousGivesTheEarlierInstantAndGapsNone) {
  ASSERT_STREQ(std::getenv("TZ"), "Europe/Berlin");
  const std::pair<const char*, std::optional<SysTime>> cases[] = {
      {"seg-20240115T120000.mp4", utc(2024, 1, 15, 11, 0, 0)},  // CET
      {"seg-20240715T120000.mp4", utc(2024, 7, 15, 10, 0, 0)},  // CEST
      // 27 October 2024: 02:00-03:00 local happens twice; the first (CEST) is earlier.
      {"seg-20241027T023000.mp4", utc(2024, 10, 27, 0, 30, 0)},
      {"seg-20241027T030000.mp4", utc(2024, 10, 27, 2, 0, 0)},
      // 31 March 2024: 02:00-03:00 local does not exist.
      {"seg-20240331T023000.mp4", std::nullopt},
      {"seg-20240331T015959.mp4", utc(2024, 3, 31, 0, 59, 59)},
      {"seg-20240331T030000.mp4", utc(2024, 3, 31, 1, 0, 0)},
  };
  for (auto [name, want] : cases) EXPECT_EQ(parse_segment_start(name), want) << name;
}

}  // namespace
}  // namespace hub::recording
