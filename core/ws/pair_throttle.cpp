#include "core/ws/pair_throttle.hpp"

#include <algorithm>

namespace hub::ws {

PairThrottle::PairThrottle(rt::Clock& clock, PairThrottleLimits limits)
    : clock_(clock), limits_(limits), next_backoff_(limits.first_backoff) {}

bool PairThrottle::admit() {
  std::lock_guard lock(mu_);
  return !blocked_until_ || clock_.now() >= *blocked_until_;
}

std::chrono::seconds PairThrottle::record_failure() {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  // A quiet window after the last back-off ends the run of doubling.
  if (blocked_until_ && now >= *blocked_until_ + limits_.window) {
    blocked_until_.reset();
    next_backoff_ = limits_.first_backoff;
  }
  failures_.push_back(now);
  while (!failures_.empty() && now - failures_.front() >= limits_.window) failures_.pop_front();
  if (failures_.size() < limits_.max_failures) return std::chrono::seconds::zero();
  const std::chrono::seconds backoff = next_backoff_;
  blocked_until_ = now + backoff;
  next_backoff_ = std::min(next_backoff_ * 2, limits_.max_backoff);
  failures_.clear();
  return backoff;
}

void PairThrottle::record_success() {
  std::lock_guard lock(mu_);
  failures_.clear();
  blocked_until_.reset();
  next_backoff_ = limits_.first_backoff;
}

}  // namespace hub::ws
