#pragma once
// Hub-wide brake on guessing the pairing code: after 5 wrong codes within 60 s, pairing is
// refused for a back-off that doubles from 5 s up to 60 s; a right code lifts it.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "core/rt/clock.hpp"

namespace hub::ws {

struct PairThrottleLimits {
  std::size_t max_failures = 5;
  std::chrono::seconds window{60};
  std::chrono::seconds first_backoff{5};
  std::chrono::seconds max_backoff{60};
};

class PairThrottle {
 public:
  explicit PairThrottle(rt::Clock& clock, PairThrottleLimits limits = {});

  // False while a back-off runs: the attempt must be refused without looking at its code.
  bool admit();
  // Counts a wrong code; returns the back-off that it starts, or zero when none starts.
  std::chrono::seconds record_failure();
  // A right code: forgets the failures and the back-off.
  void record_success();

 private:
  rt::Clock& clock_;
  const PairThrottleLimits limits_;
  std::mutex mu_;
  std::deque<rt::Clock::time_point> failures_;
  std::optional<rt::Clock::time_point> blocked_until_;
  std::chrono::seconds next_backoff_;
};

}  // namespace hub::ws
