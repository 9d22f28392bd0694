#include "core/ws/pair_throttle.hpp"

#include <algorithm>

namespace hub::ws {
namespace {

// Longer than any real origin (a host name is at most 253 bytes): only made-up ones are cut.
constexpr std::size_t kMaxOriginKey = 512;

}  // namespace

PairThrottle::PairThrottle(rt::Clock& clock, PairThrottleLimits limits)
    : clock_(clock), limits_(limits) {}

bool PairThrottle::spent(const Client& c, rt::Clock::time_point now) const {
  const bool failures_left = !c.failures.empty() && now - c.failures.back() < limits_.window;
  // The doubling lasts until a quiet window after the back-off.
  const bool backoff_left = c.blocked_until && now < *c.blocked_until + limits_.window;
  return !failures_left && !backoff_left;
}

void PairThrottle::make_room(rt::Clock::time_point now) {
  std::erase_if(clients_, [&](const auto& item) { return spent(item.second, now); });
  if (clients_.size() < limits_.max_clients) return;
  auto oldest = std::min_element(
      clients_.begin(), clients_.end(),
      [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
  clients_.erase(oldest);
}

PairThrottle::Client& PairThrottle::entry(std::string_view client, rt::Clock::time_point now) {
  auto it = clients_.find(std::string(client));
  if (it == clients_.end()) {
    if (clients_.size() >= limits_.max_clients) make_room(now);
    it = clients_.emplace(std::string(client), Client{{}, {}, limits_.first_backoff, now}).first;
  }
  it->second.last_seen = now;
  return it->second;
}

bool PairThrottle::admit(std::string_view client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(std::string(client));
  if (it == clients_.end()) return true;
  const Client& c = it->second;
  return !c.blocked_until || clock_.now() >= *c.blocked_until;
}

std::chrono::seconds PairThrottle::record_failure(std::string_view client) {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  Client& c = entry(client, now);
  // A quiet window after the last back-off ends the run of doubling.
  if (c.blocked_until && now >= *c.blocked_until + limits_.window) {
    c.blocked_until.reset();
    c.next_backoff = limits_.first_backoff;
  }
  c.failures.push_back(now);
  while (!c.failures.empty() && now - c.failures.front() >= limits_.window) c.failures.pop_front();
  if (c.failures.size() < limits_.max_failures) return std::chrono::seconds::zero();
  const std::chrono::seconds backoff = c.next_backoff;
  c.blocked_until = now + backoff;
  c.next_backoff = std::min(c.next_backoff * 2, limits_.max_backoff);
  c.failures.clear();
  return backoff;
}

void PairThrottle::record_success(std::string_view client) {
  std::lock_guard lock(mu_);
  clients_.erase(std::string(client));
}

std::size_t PairThrottle::tracked_clients() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::string pair_client_key(const std::optional<std::string>& origin, std::string_view address,
                            bool per_address) {
  std::string key;
  if (origin) {
    key = "origin:";
    key.append(*origin, 0, std::min(origin->size(), kMaxOriginKey));
  } else {
    key = "no origin";
  }
  if (per_address) {
    key += '\n';
    key += address;
  }
  return key;
}

}  // namespace hub::ws
