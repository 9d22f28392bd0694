#pragma once
// The pieces of the hub log that do not touch files: the binding line format and the level
// filter read from SPDLOG_LEVEL.
#include <fmt/format.h>
#include <spdlog/common.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hub::log {

// "TRACE", "DEBUG", " INFO", " WARN" or "ERROR" (critical reads as "ERROR").
std::string_view level_word(spdlog::level::level_enum level);

// Appends the local time of instant as "%Y-%m-%d %H:%M:%S".
void append_local_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point instant);

// Appends message with invalid UTF-8 replaced by U+FFFD, CR and LF as \r and \n, and every
// other C0, DEL and C1 control character as \xNN.
void append_escaped(fmt::memory_buffer& out, std::string_view message);

// Appends one whole line: time, blank, level word, blank, escaped message, LF.
void append_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point instant,
                 spdlog::level::level_enum level, std::string_view message);

// The message of a hub.log line written by append_line: what follows the time and the level
// word; nullopt for a line of another form.
std::optional<std::string_view> log_line_message(std::string_view line);

// Whether `message` is a line written with the fmt `pattern` (placeholders "{}" only): it
// starts with the pattern's text before the first placeholder and holds each later piece of
// fixed text in order. Readers of the log use it to take only the hub's own lines, never text
// a peer placed inside another line.
bool message_fits_pattern(std::string_view message, std::string_view pattern);

// A global level and levels for single targets.
struct LevelFilter {
  spdlog::level::level_enum global = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses spdlog's directive syntax ("debug", "info,config=debug,diag=off"; "*" names the
// global level); nullopt unless the whole text parses and holds at least one directive.
std::optional<LevelFilter> parse_level_filter(std::string_view directives);

// The filter of SPDLOG_LEVEL, or "info" when it is unset or does not parse.
LevelFilter level_filter_from_env();

}  // namespace hub::log
