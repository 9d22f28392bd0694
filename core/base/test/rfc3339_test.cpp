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
