#pragma once
// Holds back repeats of a log line that an outside peer can cause at will, so that a page
// looping requests at the port cannot rotate the log history away or push real events out of
// the diagnostic queue. One throttle per kind of line: the first `burst` lines of a window pass,
// the rest are counted, and the first line to pass in a later window is preceded by one line
// with that count.
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/rt/clock.hpp"

namespace hub::log {

struct ThrottleLimits {
  std::size_t burst = 10;
  std::chrono::seconds window{60};
};

class LineThrottle {
 public:
  // `kind` names the line in the count line ("WS 握手失败").
  explicit LineThrottle(std::string kind, rt::Clock& clock = rt::system_clock(),
                        ThrottleLimits limits = {});

  struct Decision {
    bool pass = false;
    std::uint64_t held_back = 0;  // lines held back since the last one that passed
  };
  Decision admit();

  // Logs the line unless it is held back; true when it went out (with anything that belongs
  // to it, such as a diagnostic event).
  template <typename... A>
  bool log(spdlog::logger& logger, spdlog::level::level_enum level, fmt::format_string<A...> format,
           A&&... args) {
    const Decision d = admit();
    if (!d.pass) return false;
    if (d.held_back != 0) log_held_back(logger, level, d.held_back);
    logger.log(level, format, std::forward<A>(args)...);
    return true;
  }

 private:
  void log_held_back(spdlog::logger& logger, spdlog::level::level_enum level,
                     std::uint64_t count) const;

  const std::string kind_;
  rt::Clock& clock_;
  const ThrottleLimits limits_;
  std::mutex mu_;
  bool started_ = false;
  rt::Clock::time_point window_start_{};
  std::size_t passed_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace hub::log
