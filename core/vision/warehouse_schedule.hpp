#pragma once
// A warehouse's vision schedule (closed hours, exemption periods, time zone) and the severity
// of a detector's event at an instant. Pure computation; malformed settings are dropped item by
// item and an unknown zone is UTC.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace hub::vision {

using ScheduleInstant = std::chrono::system_clock::time_point;  // UTC

struct ClosedWindow {
  std::vector<std::uint8_t> days;  // 0 = Sunday .. 6 = Saturday; never empty
  std::uint16_t start_minute = 0;  // local minute of the day
  std::uint16_t end_minute = 0;    // start >= end runs past midnight
};

// From inclusive, to exclusive.
struct ExemptionPeriod {
  ScheduleInstant from;
  ScheduleInstant to;
};

struct WarehouseSchedule {
  std::vector<ClosedWindow> closed_windows;
  std::vector<ExemptionPeriod> exemptions;
  const date::time_zone* timezone = nullptr;  // null: UTC
};

struct SeverityVerdict {
  std::string_view severity;  // "P1", "P2" or "P3"; static text
  bool triggered = false;     // the observation's effective verdict
  friend bool operator==(const SeverityVerdict&, const SeverityVerdict&) = default;
};

WarehouseSchedule parse_warehouse_schedule(const nlohmann::json& closed_windows,
                                           const nlohmann::json& exemptions,
                                           std::string_view timezone_name);

// "9:5" and "09:05" are 545; hours 0 to 23, minutes 0 to 59, digits with one optional "+".
std::optional<std::uint16_t> parse_hh_mm(std::string_view text);

// The members of a "days" array that are JSON integers 0 to 6, in order, repeats kept.
std::vector<std::uint8_t> json_weekdays(const nlohmann::json& days);

// The zone of the database under exactly this name, or null. Names that could reach outside
// the zone directory ("..", a leading "/", odd characters) are refused before the lookup.
const date::time_zone* find_time_zone(std::string_view name);

// The zone's name, "UTC" for the fallback.
std::string_view schedule_zone_name(const WarehouseSchedule& schedule);

bool in_closed_window(const WarehouseSchedule& schedule, ScheduleInstant instant);

SeverityVerdict event_severity(std::string_view detector_id, bool triggered,
                               const WarehouseSchedule& schedule, ScheduleInstant instant);

}  // namespace hub::vision
