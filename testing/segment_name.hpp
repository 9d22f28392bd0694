#pragma once
// The recorder's segment file name for a start instant, in the process's local zone.
#include <chrono>
#include <ctime>
#include <string>

namespace hub::testing {

inline std::string local_segment_name(std::chrono::system_clock::time_point start) {
  const std::time_t s = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "seg-%Y%m%dT%H%M%S.mp4", &tm);
  return buf;
}

}  // namespace hub::testing
