#pragma once
// UTC instants as RFC 3339 text with the numeric offset "+00:00".
#include <chrono>
#include <string>

namespace hub::base {

// "2024-05-01T08:15:30+00:00", never the letter Z. The seconds carry a fraction only when the
// instant is not a whole second: 3 digits for a whole number of milliseconds, 6 for
// microseconds, else 9.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// "2025-01-02T03:04:05.006Z": milliseconds cut, not rounded, always three digits.
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);

}  // namespace hub::base
