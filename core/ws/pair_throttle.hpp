#pragma once
// Brake on guessing the pairing code, kept per client (the page's origin, and with lan_mode
// also its address): after 5 wrong codes within 60 s, that client's pairing is refused for a
// back-off that doubles from 5 s up to 60 s; its right code lifts it. A guessing page so backs
// off itself, not the application the operator is pairing from elsewhere.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/rt/clock.hpp"

namespace hub::ws {

struct PairThrottleLimits {
  std::size_t max_failures = 5;
  std::chrono::seconds window{60};
  std::chrono::seconds first_backoff{5};
  std::chrono::seconds max_backoff{60};
  // Clients tracked at once; past it the one heard from least recently is forgotten.
  std::size_t max_clients = 1024;
};

class PairThrottle {
 public:
  explicit PairThrottle(rt::Clock& clock, PairThrottleLimits limits = {});

  // False while a back-off of `client` runs: the attempt must be refused without looking at its
  // code.
  bool admit(std::string_view client = {});
  // Counts a wrong code; returns the back-off that it starts, or zero when none starts.
  std::chrono::seconds record_failure(std::string_view client = {});
  // A right code: forgets the client's failures and back-off.
  void record_success(std::string_view client = {});

  std::size_t tracked_clients();

 private:
  struct Client {
    std::deque<rt::Clock::time_point> failures;
    std::optional<rt::Clock::time_point> blocked_until;
    std::chrono::seconds next_backoff;
    rt::Clock::time_point last_seen;
  };

  // True when the entry holds nothing that still counts at `now`.
  bool spent(const Client& c, rt::Clock::time_point now) const;
  Client& entry(std::string_view client, rt::Clock::time_point now);
  void make_room(rt::Clock::time_point now);

  rt::Clock& clock_;
  const PairThrottleLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Client> clients_;
};

// The key the brake counts an attempt under: the Origin header as sent (none is a key of its
// own), and with `per_address` the peer's address as well. Bounded, whatever the peer sent.
std::string pair_client_key(const std::optional<std::string>& origin, std::string_view address,
                            bool per_address);

}  // namespace hub::ws
