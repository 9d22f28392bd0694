#pragma once
// Is printing going on, or did it just happen? Answered from the time of the last completed
// print job seen on the event broadcast and from the last 300 lines of hub.log, in which every
// print path writes its own opening and closing lines.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hub::update {

inline constexpr std::size_t kPrintLogTailLines = 300;
inline constexpr std::chrono::seconds kRecentPrintWindow{120};
inline constexpr std::chrono::seconds kOpenJobWindow{600};

// Keys that pair a job's opening line with its closing line.
std::optional<std::string> print_job_key(std::string_view line);
std::optional<std::string> cloud_job_key(std::string_view line);
std::string test_print_job_key(std::string_view line);

// The local time of a hub.log line from its first 19 bytes ("%Y-%m-%d %H:%M:%S").
std::optional<std::chrono::local_seconds> log_line_time(std::string_view line);
// The local wall-clock time in which hub.log lines are stamped.
std::chrono::local_seconds local_time_of(std::chrono::system_clock::time_point t);

// The two passes over a log tail: a print line at most 120 s old, or a job opened at most 600 s
// ago and not closed since.
bool log_shows_print_activity(std::span<const std::string> tail, std::chrono::local_seconds now);

// `since_last_print`: how long ago the last "print.job_completed" arrived, if one did. An
// unreadable hub.log leaves only that check.
bool detect_print_activity(std::optional<std::chrono::steady_clock::duration> since_last_print,
                           std::chrono::system_clock::time_point now);

}  // namespace hub::update
