/*
 * Admits or holds back lines by counting them in fixed windows under a mutex. No timer runs: a
 * window opens with the first line after the previous one has expired, so a held-back count waits
 * until then.
 */
#include "core/base/log_throttle.hpp"

namespace hub::log {

LineThrottle::LineThrottle(std::string kind, rt::Clock& clock, ThrottleLimits limits)
    : kind_(std::move(kind)), clock_(clock), limits_(limits) {}

LineThrottle::Decision LineThrottle::admit() {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  if (!started_ || now - window_start_ >= limits_.window) {
    started_ = true;
    window_start_ = now;
    passed_ = 1;
    // The exchange also zeroes the count, so just one caller reports it.
    return {true, std::exchange(held_, 0)};
  }
  if (passed_ < limits_.burst) {
    ++passed_;
    return {true, 0};
  }
  ++held_;
  return {false, 0};
}

void LineThrottle::log_held_back(spdlog::logger& logger, spdlog::level::level_enum level,
                                 std::uint64_t count) const {
  logger.log(level, "限流：上一个 {} 秒内另有 {} 条「{}」未记录", limits_.window.count(), count,
             kind_);
}

}  // namespace hub::log
