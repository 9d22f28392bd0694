#include "core/base/rfc3339.hpp"

#include <gtest/gtest.h>

namespace hub::base {
namespace {

using namespace std::chrono;

TEST(Rfc3339Utc, OffsetAndTheFewestFractionDigitsThatHoldTheInstant) {
  const sys_days day = year{2024} / May / 1;
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  const Case cases[] = {
      {day + 8h + 15min + 30s, "2024-05-01T08:15:30+00:00"},
      {day + 12h, "2024-05-01T12:00:00+00:00"},
      {day + 1s + 120ms, "2024-05-01T00:00:01.120+00:00"},
      {day + 1ms, "2024-05-01T00:00:00.001+00:00"},
      {day + 1s + 123400us, "2024-05-01T00:00:01.123400+00:00"},
      {day + 999999us, "2024-05-01T00:00:00.999999+00:00"},
      {day + 1ns, "2024-05-01T00:00:00.000000001+00:00"},
      {day + 23h + 59min + 59s + 123456789ns, "2024-05-01T23:59:59.123456789+00:00"},
      {sys_days{year{1970} / January / 1}, "1970-01-01T00:00:00+00:00"},
      // Before the epoch the day still starts at midnight.
      {sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 500ms,
       "1969-12-31T23:59:59.500+00:00"},
      {sys_days{year{2000} / February / 29} + 1us, "2000-02-29T00:00:00.000001+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_utc(c.t), c.text);
}

}  // namespace
}  // namespace hub::base

namespace hub::base {
namespace {

using namespace std::chrono;

TEST(ParseRfc3339, ReadsInstantAndOffset) {
  const sys_days day = year{2025} / November / 20;
  struct Case {
    const char* text;
    sys_time<nanoseconds> instant;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"2025-11-20T14:05:09.250+08:00", day + 6h + 5min + 9s + 250ms, 8 * 3600},
      {"2025-11-20T00:00:00Z", day, 0},
      {"2025-11-20t00:00:00z", day, 0},
      {"2025-11-20T00:00:00.000000001-01:30", day + 1h + 30min + 1ns, -5400},
      {"2025-11-20T23:59:59+00:00", day + 23h + 59min + 59s, 0},
      {"2262-04-11T00:00:00Z", sys_days{year{2262} / April / 11}, 0},
      {"1677-09-22T00:00:00Z", sys_days{year{1677} / September / 22}, 0},
  };
  for (const Case& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->instant, c.instant) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

TEST(ParseRfc3339, RefusesEverythingElse) {
  for (const char* text :
       {"", "2025-11-20", "2025-11-20 00:00:00Z", "2025-11-20T00:00:00", "2025-02-30T00:00:00Z",
        "2025-11-20T24:00:00Z", "2025-11-20T00:60:00Z", "2025-11-20T00:00:60Z",
        "2025-11-20T00:00:00.Z", "2025-11-20T00:00:00.1234567890Z", "2025-11-20T00:00:00+0800",
        "2025-11-20T00:00:00+24:00", "2025-11-20T00:00:00Z ", " 2025-11-20T00:00:00Z",
        "2025-1-20T00:00:00Z", "+025-11-20T00:00:00Z",
        // Instants past what the nanosecond clock holds (1677 to 2262).
        "9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z",
        "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(ParseRfc3339, ABlankStandsForTheSeparatorOnlyWhenAllowed) {
  const auto t = parse_rfc3339("2024-05-01 10:00:30+08:00", true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->instant, parse_rfc3339("2024-05-01T02:00:30Z")->instant);
  EXPECT_FALSE(parse_rfc3339("2024-05-01 10:00:30+08:00"));
  EXPECT_TRUE(parse_rfc3339("2024-05-01t10:00:30z", true));
  EXPECT_FALSE(parse_rfc3339("2024-05-01_10:00:30Z", true));
}

}  // namespace
}  // namespace hub::base
