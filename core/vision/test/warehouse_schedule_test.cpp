/*
 * Checks how warehouse settings become a schedule and how that schedule grades an event. Loosely
 * typed JSON goes through the parser, which drops bad entries and keeps the rest; the resulting
 * windows, exemptions and time zone then decide whether an instant is closed time and which
 * severity a detector's event gets. Test instants are given in UTC and windows in local wall time,
 * so the zone conversion is covered too. Weekdays count from Sunday as 0.
 */
#include "core/vision/warehouse_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace hub::vision {
namespace {

using namespace std::chrono;
using nlohmann::json;

// A UTC instant from its calendar parts.
ScheduleInstant utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The result is the minute of the day: 9:5 gives 9 * 60 + 5 = 545. Each part is one optional plus
// sign and then digits to its end, so leading zeros pass while spaces, a minus, a second plus, a
// lone sign and full-width digits fail. Hour 24 is refused, so a window ending at midnight is
// written with 00:00.
TEST(ParseHhMm, DigitsWithinTheDay) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> minute;
  };
  const Case cases[] = {
      {"9:5", 545},
      {"09:05", 545},
      {"0:00", 0},
      {"23:59", 1439},
      {"+8:+5", 485},
      {"0008:00", 480},
      {"24:00", std::nullopt},
      {"8:60", std::nullopt},
      {"12:30:00", std::nullopt},
      {"800", std::nullopt},
      {"8:", std::nullopt},
      {":30", std::nullopt},
      {" 8:00", std::nullopt},
      {"8:00 ", std::nullopt},
      {"-1:00", std::nullopt},
      {"++8:00", std::nullopt},
      {"+:00", std::nullopt},
      {"70000:00", std::nullopt},
      {"８:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hh_mm(c.text), c.minute) << c.text;
}

// Order and duplicates survive the filter. 2.0 and 2e0 are whole numbers but parse as JSON floats,
// so they are dropped along with strings, booleans and out-of-range values. An object in place of
// the array yields no days.
TEST(ParseWarehouseSchedule, WeekdaysAreIntegersZeroToSix) {
  EXPECT_EQ(json_weekdays(json::parse(R"([1, 1, 8, "2", 2.0, -1, 3, 2e0, true, null, 0, 6])")),
            (std::vector<std::uint8_t>{1, 1, 3, 0, 6}));
  EXPECT_TRUE(json_weekdays(json::parse(R"({"a": 1})")).empty());
}

TEST(ParseWarehouseSchedule, MalformedWindowsAreDroppedOneByOne) {
  const json windows = json::parse(R"([
    {"days": [1], "start": "22:00", "end": "06:00"},
    {"days": [], "start": "08:00", "end": "09:00"},
    {"days": [7], "start": "08:00", "end": "09:00"},
    {"days": [2], "start": "8:00:00", "end": "09:00"},
    {"days": [2], "start": "08:00"},
    {"days": [2], "start": 800, "end": "09:00"},
    {"start": "08:00", "end": "09:00"},
    "08:00-09:00",
    {"days": [1, 1, 8, "2", 2.0, -1, 3], "start": "9:5", "end": "9:5"}
  ])");
  const auto s = parse_warehouse_schedule(windows, nullptr, "UTC");
  // The first and last entries survive. A window is dropped when a time does not parse or no
  // usable weekday remains, as with [7]; the last one keeps its valid days 1, 1 and 3. Its equal
  // start and end are legal and mean 24 hours.
  ASSERT_EQ(s.closed_windows.size(), 2u);
  EXPECT_EQ(s.closed_windows[0].days, std::vector<std::uint8_t>{1});
  // 22:00 is 22 * 60 = 1320 and 06:00 is 360; an end below the start is stored unchanged and marks
  // a window that crosses midnight.
  EXPECT_EQ(s.closed_windows[0].start_minute, 1320);
  EXPECT_EQ(s.closed_windows[0].end_minute, 360);
  EXPECT_EQ(s.closed_windows[1].days, (std::vector<std::uint8_t>{1, 1, 3}));
  EXPECT_EQ(s.closed_windows[1].start_minute, 545);

  for (const json& not_array : {json(nullptr), json::object(), json("x"), json(3)}) {
    const auto t = parse_warehouse_schedule(not_array, not_array, "UTC");
    EXPECT_TRUE(t.closed_windows.empty());
    EXPECT_TRUE(t.exemptions.empty());
  }
}

TEST(ParseWarehouseSchedule, ExemptionsNeedTwoRfc3339Instants) {
  const json exemptions = json::parse(R"([
    {"from": "2024-05-01T08:00:00+08:00", "to": "2024-05-01T10:00:00Z"},
    {"from": "2024-05-01 08:00:00", "to": "2024-05-01T10:00:00Z"},
    {"from": "2024-05-01 08:00:00.5z", "to": "2024-05-01t10:00:00-02:30"},
    {"from": "2024-05-01T08:00:00Z", "to": "2024-05-01T10:00:00Z trailing"},
    {"from": "2024-05-01T08:00:00Z"},
    {"from": 1714550400, "to": "2024-05-01T10:00:00Z"},
    {"from": "2024-05-01T10:00:00Z", "to": "2024-05-01T08:00:00Z"}
  ])");
  const auto s = parse_warehouse_schedule(nullptr, exemptions, "UTC");
  // Entries one, three and seven survive. 08:00 at +08:00 is 00:00 UTC, and 10:00 at -02:30 is
  // 12:30 UTC. A space or a lower-case t may separate date and time, but the offset is required
  // and nothing may follow it.
  ASSERT_EQ(s.exemptions.size(), 3u);
  EXPECT_EQ(s.exemptions[0].from, utc(2024, 5, 1, 0, 0));
  EXPECT_EQ(s.exemptions[0].to, utc(2024, 5, 1, 10, 0));
  EXPECT_EQ(s.exemptions[1].from, utc(2024, 5, 1, 8, 0) + 500ms);
  EXPECT_EQ(s.exemptions[1].to, utc(2024, 5, 1, 12, 30));
  // Kept, but a reversed period covers nothing.
  const WarehouseSchedule reversed{{}, {s.exemptions[2]}, nullptr};
  // 09:00 lies between the two swapped ends. A period in force would give a dock door P3, so P2
  // shows that it has no effect.
  EXPECT_EQ(event_severity("dock_door_open", true, reversed, utc(2024, 5, 1, 9, 0)).severity, "P2");
}

// Names must match the database exactly, in case and without stray spaces, dot segments or extra
// slashes. An unusable name does not fail the parse; the schedule runs in UTC instead.
TEST(ParseWarehouseSchedule, ZoneLookedUpExactlyElseUtc) {
  struct Case {
    const char* name;
    const char* zone;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {"America/New_York", "America/New_York"},
      {"UTC", "UTC"},
      {"asia/shanghai", "UTC"},
      {"", "UTC"},
      {"Mars/Olympus", "UTC"},
      {"../../../etc/passwd", "UTC"},
      {"/usr/share/zoneinfo/Asia/Shanghai", "UTC"},
      {"Asia//Shanghai", "UTC"},
      {"Asia/./Shanghai", "UTC"},
      {"Asia/Shanghai/", "UTC"},
      {"Asia/Shanghai ", "UTC"},
  };
  for (const auto& c : cases) {
    const auto s = parse_warehouse_schedule(nullptr, nullptr, c.name);
    EXPECT_EQ(schedule_zone_name(s), c.zone) << c.name;
  }
  // A link of the database is a name too, with its zone's rules: 20:00Z in July is 16:00 EDT.
  const json four_pm = json::parse(R"([{"days": [3], "start": "16:00", "end": "16:01"}])");
  // The one-minute window on Wednesday 3 July proves the zone: a fallback to UTC would read 20:00
  // and New York standard time 15:00, both outside.
  const auto linked = parse_warehouse_schedule(four_pm, nullptr, "US/Eastern");
  EXPECT_TRUE(in_closed_window(linked, utc(2024, 7, 3, 20, 0)));
}

struct WindowCase {
  const char* name;
  // A reference, so the schedule must outlive the case array; the tests bind named locals, not
  // temporaries.
  const WarehouseSchedule& schedule;
  ScheduleInstant at;
  bool inside;
};

template <std::size_t N>
void expect_windows(const WindowCase (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(in_closed_window(c.schedule, c.at), c.inside) << c.name;
}

WarehouseSchedule closed(const char* windows, const char* zone) {
  return parse_warehouse_schedule(json::parse(windows), nullptr, zone);
}

// A window belongs to the weekday it starts on; its start is inclusive and its end exclusive.
// Saturday 05:59 in Shanghai is inside through Friday's window, whereas Friday 05:00 would need
// Thursday listed. Equal start and end span 24 hours, so Monday 08:00 to 08:00 reaches Tuesday
// 07:59. Seconds are cut off: 17:29:59 still counts as 17:29.
TEST(InClosedWindow, WindowsAndMidnight) {
  // Shanghai is UTC+8 all year; 2024-05-03 is a Friday.
  const auto fri_night =
      closed(R"([{"days": [5], "start": "22:00", "end": "06:00"}])", "Asia/Shanghai");
  const auto mon_full = closed(R"([{"days": [1], "start": "00:00", "end": "00:00"}])", "UTC");
  const auto mon_8to8 = closed(R"([{"days": [1], "start": "08:00", "end": "08:00"}])", "UTC");
  const auto wed_to_midnight =
      closed(R"([{"days": [3], "start": "20:00", "end": "00:00"}])", "UTC");
  const auto weekday_day = closed(R"([{"days": [1, 2], "start": "09:00", "end": "17:30"}])", "UTC");
  const WindowCase cases[] = {
      {"Sat 05:59 local", fri_night, utc(2024, 5, 3, 21, 59), true},
      {"Sat 06:00 local", fri_night, utc(2024, 5, 3, 22, 0), false},
      {"Fri 21:59 local", fri_night, utc(2024, 5, 3, 13, 59, 59), false},
      {"Fri 22:00 local", fri_night, utc(2024, 5, 3, 14, 0), true},
      {"Sat 00:00 local", fri_night, utc(2024, 5, 3, 16, 0), true},
      {"Thu 23:00 local", fri_night, utc(2024, 5, 2, 15, 0), false},
      {"Fri 05:00 local", fri_night, utc(2024, 5, 2, 21, 0), false},
      {"Mon 00:00 whole day", mon_full, utc(2024, 5, 6, 0, 0), true},
      {"Mon 23:59 whole day", mon_full, utc(2024, 5, 6, 23, 59, 59), true},
      {"Tue 00:00 whole day", mon_full, utc(2024, 5, 7, 0, 0), false},
      {"Sun 23:59 whole day", mon_full, utc(2024, 5, 5, 23, 59), false},
      {"Mon 08:00 24 h", mon_8to8, utc(2024, 5, 6, 8, 0), true},
      {"Tue 07:59 24 h", mon_8to8, utc(2024, 5, 7, 7, 59), true},
      {"Tue 08:00 24 h", mon_8to8, utc(2024, 5, 7, 8, 0), false},
      {"Mon 07:59 24 h", mon_8to8, utc(2024, 5, 6, 7, 59), false},
      {"Wed 20:00 to midnight", wed_to_midnight, utc(2024, 5, 1, 20, 0), true},
      {"Wed 23:59 to midnight", wed_to_midnight, utc(2024, 5, 1, 23, 59), true},
      {"Thu 00:00 to midnight", wed_to_midnight, utc(2024, 5, 2, 0, 0), false},
      {"Tue 17:29 day", weekday_day, utc(2024, 5, 7, 17, 29, 59), true},
      {"Tue 17:30 day", weekday_day, utc(2024, 5, 7, 17, 30), false},
      {"Wed 10:00 day", weekday_day, utc(2024, 5, 8, 10, 0), false},
  };
  expect_windows(cases);
  EXPECT_FALSE(in_closed_window(WarehouseSchedule{}, utc(2024, 5, 6, 0, 0)));
}

// Windows follow the wall clock, so their real length changes. In spring 01:00 to 03:30 runs from
// 06:00 to 07:30 UTC, 90 minutes instead of 150; in autumn 01:00 to 02:00 covers both passes of
// the hour, 05:00 to 07:00 UTC.
TEST(InClosedWindow, LocalMinuteFollowsDaylightSavingInNewYork) {
  // 2024-03-10 02:00 EST becomes 03:00 EDT; 2024-11-03 02:00 EDT becomes 01:00 EST (Sundays).
  const auto spring =
      closed(R"([{"days": [0], "start": "01:00", "end": "03:30"}])", "America/New_York");
  const auto autumn =
      closed(R"([{"days": [0], "start": "01:00", "end": "02:00"}])", "America/New_York");
  const WindowCase cases[] = {
      {"01:30 EST", spring, utc(2024, 3, 10, 6, 30), true},
      {"03:00 EDT", spring, utc(2024, 3, 10, 7, 0), true},
      {"03:30 EDT", spring, utc(2024, 3, 10, 7, 30), false},
      {"01:30 EDT", autumn, utc(2024, 11, 3, 5, 30), true},
      {"01:30 EST, the hour again", autumn, utc(2024, 11, 3, 6, 30), true},
      {"02:00 EST", autumn, utc(2024, 11, 3, 7, 0), false},
      {"00:59 EDT", autumn, utc(2024, 11, 3, 4, 59), false},
  };
  expect_windows(cases);
}

// A dock door gives P3 when exempt, else P1 when closed and P2 when open. The two offline
// detectors ignore exemptions. Intrusion stays P1, but its second verdict field is true only when
// triggered, closed and not exempt; for the others that field repeats the trigger flag. Other
// names, including a differently cased Intrusion, get P2.
TEST(EventSeverity, ByDetectorClosedAndExempt) {
  // Closed 18:00-06:00 UTC every day; exempt 20:00-21:00 (inside) and 10:00-11:00 (outside).
  const auto s = parse_warehouse_schedule(
      json::parse(R"([{"days": [0, 1, 2, 3, 4, 5, 6], "start": "18:00", "end": "06:00"}])"),
      json::parse(R"([{"from": "2024-05-01T20:00:00Z", "to": "2024-05-01T21:00:00Z"},
                      {"from": "2024-05-01T10:00:00Z", "to": "2024-05-01T11:00:00Z"}])"),
      "UTC");
  const auto open = utc(2024, 5, 1, 12, 0);
  const auto open_exempt = utc(2024, 5, 1, 10, 30);
  const auto shut = utc(2024, 5, 1, 19, 0);
  const auto shut_exempt = utc(2024, 5, 1, 20, 30);
  // An exemption includes its first instant and excludes its last: a dock door is P3 at 20:00 and
  // P1 again at 21:00.
  const auto exempt_from = utc(2024, 5, 1, 20, 0);
  const auto exempt_to = utc(2024, 5, 1, 21, 0);
  struct Case {
    const char* detector;
    bool triggered;
    ScheduleInstant at;
    SeverityVerdict verdict;
  };
  const Case cases[] = {
      {"dock_door_open", true, open, {"P2", true}},
      {"dock_door_open", true, shut, {"P1", true}},
      {"dock_door_open", false, shut_exempt, {"P3", false}},
      {"dock_door_open", true, open_exempt, {"P3", true}},
      {"dock_door_open", true, exempt_from, {"P3", true}},
      {"dock_door_open", true, exempt_to, {"P1", true}},
      {"camera_offline", true, open, {"P2", true}},
      {"camera_offline", true, shut, {"P1", true}},
      {"camera_offline", false, shut_exempt, {"P1", false}},
      {"nvr_offline", true, open_exempt, {"P2", true}},
      {"nvr_offline", true, shut_exempt, {"P1", true}},
      {"intrusion", true, open, {"P1", false}},
      {"intrusion", true, shut, {"P1", true}},
      {"intrusion", false, shut, {"P1", false}},
      {"intrusion", true, shut_exempt, {"P1", false}},
      {"intrusion", true, exempt_from, {"P1", false}},
      {"intrusion", true, exempt_to, {"P1", true}},
      {"Intrusion", true, shut, {"P2", true}},
      {"camera_occlusion", false, shut, {"P2", false}},
      {"", true, shut, {"P2", true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_severity(c.detector, c.triggered, s, c.at), c.verdict)
        << c.detector << " " << c.verdict.severity;
}

// With no windows nothing is closed, so 03:00 counts as open time and intrusion yields a false
// second field.
TEST(EventSeverity, WithoutSettings) {
  const auto s = parse_warehouse_schedule(nullptr, nullptr, "");
  const auto at = utc(2024, 5, 1, 3, 0);
  EXPECT_EQ(event_severity("camera_offline", true, s, at), (SeverityVerdict{"P2", true}));
  EXPECT_EQ(event_severity("nvr_offline", true, s, at), (SeverityVerdict{"P2", true}));
  EXPECT_EQ(event_severity("dock_door_open", true, s, at), (SeverityVerdict{"P2", true}));
  EXPECT_EQ(event_severity("intrusion", true, s, at), (SeverityVerdict{"P1", false}));
}

// The window starts at 03:00 UTC, already Sunday there, so the weekday must come from New York
// time. The skipped hour ends it at 10:00 UTC, after seven hours instead of eight; adding a fixed
// eight hours to the start would fail the last case.
TEST(EventSeverity, AcrossDaylightSavingAndMidnight) {
  // Saturday 22:00 to Sunday 06:00 New York time, over the spring change on Sunday 2024-03-10.
  const auto s = closed(R"([{"days": [6], "start": "22:00", "end": "06:00"}])", "America/New_York");
  struct Case {
    const char* name;
    ScheduleInstant at;
    const char* severity;
  };
  const Case cases[] = {
      {"Sat 21:59 EST", utc(2024, 3, 10, 2, 59), "P2"},
      {"Sat 22:00 EST", utc(2024, 3, 10, 3, 0), "P1"},
      {"Sun 01:59 EST", utc(2024, 3, 10, 6, 59), "P1"},
      {"Sun 03:00 EDT", utc(2024, 3, 10, 7, 0), "P1"},
      {"Sun 05:59 EDT", utc(2024, 3, 10, 9, 59), "P1"},
      {"Sun 06:00 EDT", utc(2024, 3, 10, 10, 0), "P2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_severity("camera_offline", true, s, c.at).severity, c.severity) << c.name;
}

}  // namespace
}  // namespace hub::vision
