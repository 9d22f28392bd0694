#pragma once
// The hub's logging: spdlog loggers per target, written to hub.log (rotated at 10 MiB, four
// older copies) and, for warnings and errors, to stderr. One event is one line; control
// characters in messages are escaped and invalid UTF-8 replaced, so hub.log reads back safely.
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::log {

inline constexpr std::uint64_t kLogSizeLimit = 10'485'760;
inline constexpr std::size_t kLogKeptFiles = 5;

// The logger of one target (module); events before init_logging go nowhere.
// Filter directives of SPDLOG_LEVEL address loggers by this name.
spdlog::logger& get(std::string_view target);

// For tests: while it lives, every event of the named targets also goes to `sink`, at any
// level. Safe while other threads log; the previous levels come back when it goes.
class LogTap {
 public:
  LogTap(std::vector<std::string> targets, std::shared_ptr<spdlog::sinks::sink> sink);
  ~LogTap();
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  void deliver(const spdlog::details::log_msg& msg) const;

 private:
  std::vector<std::string> targets_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::vector<spdlog::level::level_enum> levels_;
};

// Sets up hub.log and stderr outputs once per process. Error texts as the start-up reports
// them; a second call fails.
std::expected<void, std::string> init_logging();

// HOME (else USERPROFILE, else ".") joined with ".ternvale-hub".
std::filesystem::path hub_home_dir();
std::filesystem::path log_file_path();

// The last `lines` lines of hub.log, oldest first.
std::expected<std::vector<std::string>, std::string> read_log_tail(std::size_t lines);

// An INFO line under target "diag", only while the debug switch is on.
void diag_log(std::string message);
// The same, formatted only while the switch is on, so a path that logs every step pays nothing
// for the lines nobody asked for.
template <typename... A>
void diag_logf(fmt::format_string<A...> format, A&&... args);
void set_debug_logging(bool on);
bool debug_logging();

template <typename... A>
void diag_logf(fmt::format_string<A...> format, A&&... args) {
  if (debug_logging()) diag_log(fmt::format(format, std::forward<A>(args)...));
}

// Local time as "%Y-%m-%d %H:%M:%S".
std::string format_local_time(std::chrono::system_clock::time_point instant);

}  // namespace hub::log
