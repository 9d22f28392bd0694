#pragma once
// UTC instants as RFC 3339 text with the numeric offset "+00:00".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub::base {

// "2024-05-01T08:15:30+00:00", never the letter Z. The seconds carry a fraction only when the
// instant is not a whole second: 3 digits for a whole number of milliseconds, 6 for
// microseconds, else 9.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// The same text appended to `out`.
void write_rfc3339_utc(std::string& out, std::chrono::system_clock::time_point t);

// "2025-01-02T03:04:05.006Z": milliseconds cut, not rounded, always three digits.
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);

// A time read from RFC 3339 text: the instant and the offset that the text gave.
struct Rfc3339Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  std::int32_t offset_seconds = 0;  // east of UTC positive; "Z" is 0
  friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// Strict: "YYYY-MM-DDTHH:MM:SS", an optional "." with 1 to 9 digits, then "Z" or "±HH:MM"
// ("T" and "Z" in either case). The date must exist; second 60 is refused; offsets up to
// 23:59. Nothing may come before or after. With `blank_separator` a blank may stand for "T".
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text, bool blank_separator = false);

}  // namespace hub::base
