/*
 * Turns a warehouse's JSON settings into a schedule and rates detector events against it. The
 * small readers return nullopt for input they can't use, which lets parse_warehouse_schedule drop
 * one bad item and keep the rest. event_severity then combines the detector's id with
 * in_closed_window, which converts the UTC instant to a local weekday and minute, and with the
 * exemption periods, which are compared in UTC.
 */
#include "core/vision/warehouse_schedule.hpp"

#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "core/base/rfc3339.hpp"

namespace hub::vision {
namespace {

// from_chars takes no leading "+", so one is removed here. The digit check then refuses signs and
// spaces, "++5" included.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Values above 65535 end here as out of range instead of wrapping.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing member, one that isn't a string and an unreadable time all give nullopt.
std::optional<std::uint16_t> minute_member(const nlohmann::json& window, const char* name) {
  const auto it = window.find(name);
  if (it == window.end() || !it->is_string()) return std::nullopt;
  return parse_hh_mm(it->get_ref<const std::string&>());
}

std::optional<ScheduleInstant> instant_member(const nlohmann::json& period, const char* name) {
  const auto it = period.find(name);
  if (it == period.end() || !it->is_string()) return std::nullopt;
  const auto parsed = base::parse_rfc3339(it->get_ref<const std::string&>(), true);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<ScheduleInstant::duration>(parsed->instant);
}

// Checks each part between slashes. "Etc/GMT+8" passes; "/etc" fails on its empty first part and
// "../x" on its "..".
bool zone_name_is_plain(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  std::size_t start = 0;
  // The <= matters for a trailing slash: "Asia/" leaves start at 5, equal to the size, and one
  // more round finds the empty last part and refuses the name.
  while (start <= name.size()) {
    const std::size_t bar = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, bar - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '+';
      if (!ok) return false;
    }
    start = bar + 1;
  }
  return true;
}

bool has_day(const ClosedWindow& w, unsigned day) {
  return std::ranges::find(w.days, day) != w.days.end();
}

// Verdicts hold views of these literals, which remain valid for the whole run.
constexpr std::string_view kP1 = "P1";
constexpr std::string_view kP2 = "P2";
constexpr std::string_view kP3 = "P3";

}  // namespace

// Splits at the first colon, so "8:30:00" is refused because "30:00" isn't all digits. The largest
// result is 23 * 60 + 59 = 1439.
std::optional<std::uint16_t> parse_hh_mm(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto h = parse_u16(text.substr(0, colon));
  const auto m = parse_u16(text.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return static_cast<std::uint16_t>(*h * 60 + *m);
}

std::vector<std::uint8_t> json_weekdays(const nlohmann::json& days) {
  std::vector<std::uint8_t> out;
  if (!days.is_array()) return out;
  for (const auto& d : days) {
    // Unsigned is tested first because is_number_integer is true for both kinds. The signed branch
    // covers values stored as signed, and a float such as 3.0 is dropped.
    if (d.is_number_unsigned()) {
      if (const auto v = d.get<std::uint64_t>(); v < 7) out.push_back(static_cast<std::uint8_t>(v));
    } else if (d.is_number_integer()) {
      if (const auto v = d.get<std::int64_t>(); v >= 0 && v < 7)
        out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

const date::time_zone* find_time_zone(std::string_view name) {
  if (!zone_name_is_plain(name)) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;  // unknown name, or no database
  }
}

std::string_view schedule_zone_name(const WarehouseSchedule& schedule) {
  return schedule.timezone ? schedule.timezone->name() : std::string_view("UTC");
}

WarehouseSchedule parse_warehouse_schedule(const nlohmann::json& closed_windows,
                                           const nlohmann::json& exemptions,
                                           std::string_view timezone_name) {
  WarehouseSchedule s;
  s.timezone = find_time_zone(timezone_name);
  // This lookup fails as well when there is no zone database; the pointer then stays null and
  // readers treat that as UTC.
  if (s.timezone == nullptr) s.timezone = find_time_zone("UTC");
  if (closed_windows.is_array()) {
    for (const auto& w : closed_windows) {
      if (!w.is_object()) continue;
      ClosedWindow window;
      if (const auto days = w.find("days"); days != w.end()) window.days = json_weekdays(*days);
      const auto start = minute_member(w, "start");
      const auto end = minute_member(w, "end");
      // A window needs both times and at least one valid day, which keeps days non-empty in every
      // stored window.
      if (!start || !end || window.days.empty()) continue;
      window.start_minute = *start;
      window.end_minute = *end;
      s.closed_windows.push_back(std::move(window));
    }
  }
  if (exemptions.is_array()) {
    for (const auto& e : exemptions) {
      if (!e.is_object()) continue;
      const auto from = instant_member(e, "from");
      const auto to = instant_member(e, "to");
      // A period whose end isn't after its start is kept but matches no instant.
      if (from && to) s.exemptions.push_back({*from, *to});
    }
  }
  return s;
}

bool in_closed_window(const WarehouseSchedule& schedule, ScheduleInstant instant) {
  if (schedule.closed_windows.empty()) return false;
  const auto utc = std::chrono::time_point_cast<std::chrono::seconds>(instant);
  const date::local_seconds local =
      schedule.timezone ? schedule.timezone->to_local(utc)
                        : date::local_seconds{
                              std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch())};
  const auto day = date::floor<date::days>(local);
  const unsigned today = date::weekday{day}.c_encoding();
  // Adding 6 steps back one day without going below zero: Sunday 0 becomes 6, Saturday.
  const unsigned yesterday = (today + 6) % 7;
  const auto m = static_cast<std::uint16_t>(
      std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
  return std::ranges::any_of(schedule.closed_windows, [&](const ClosedWindow& w) {
    if (w.start_minute < w.end_minute)
      return has_day(w, today) && w.start_minute <= m && m < w.end_minute;
    // A listed day is the day the window opens. For Friday 22:00 to 06:00 (1320 to 360), Saturday
    // 02:00 has m = 120 and yesterday = 5, so the second half matches. Equal start and end cover
    // 24 hours from the start minute.
    return (has_day(w, today) && m >= w.start_minute) ||
           (has_day(w, yesterday) && m < w.end_minute);
  });
}

// The detector's id selects the rule. Only intrusion can turn a triggered observation into an
// untriggered one; the other branches pass the flag through and change just the severity.
SeverityVerdict event_severity(std::string_view detector_id, bool triggered,
                               const WarehouseSchedule& schedule, ScheduleInstant instant) {
  const auto exempt = [&] {
    return std::ranges::any_of(schedule.exemptions, [&](const ExemptionPeriod& p) {
      return p.from <= instant && instant < p.to;
    });
  };
  if (detector_id == "dock_door_open") {
    // An exemption lowers an open door to P3 even during closed hours, so it is checked first.
    if (exempt()) return {kP3, triggered};
    return {in_closed_window(schedule, instant) ? kP1 : kP2, triggered};
  }
  // Exemption periods have no influence on the offline detectors.
  if (detector_id == "camera_offline" || detector_id == "nvr_offline")
    return {in_closed_window(schedule, instant) ? kP1 : kP2, triggered};
  // An intrusion counts only during closed hours and outside exemptions. The severity stays P1
  // even when the verdict is cleared.
  if (detector_id == "intrusion")
    return {kP1, triggered && in_closed_window(schedule, instant) && !exempt()};
  return {kP2, triggered};
}

}  // namespace hub::vision
