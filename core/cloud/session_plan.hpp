#pragma once
// The schedules of the job intake as pure functions: the configuration fingerprints, what each
// heartbeat does, what each polling pass does, the supervisor's back-off, and the periodic
// ticker of the Realtime session.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/rt/clock.hpp"

namespace hub::cloud {

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13_zero_keys(std::string_view bytes);

// The byte streams the fingerprints hash: entries ordered by device_id (stable), the ledger's
// fields of each, texts as UTF-8 followed by 0xFF, numbers little-endian.
std::string printers_fingerprint_bytes(std::span<const base::PrinterEntry> printers);
std::string scales_fingerprint_bytes(std::span<const base::ScaleEntry> scales);
std::uint64_t printers_fingerprint(std::span<const base::PrinterEntry> printers);
std::uint64_t scales_fingerprint(std::span<const base::ScaleEntry> scales);

// After the Realtime heartbeat with reference `seq`: the hub row PATCH (every third), then the
// last-seen stamps (every second).
struct HeartbeatPlan {
  bool hub_row = false;
  bool last_seen = false;
  friend bool operator==(const HeartbeatPlan&, const HeartbeatPlan&) = default;
};
HeartbeatPlan heartbeat_plan(std::uint64_t seq);

// Pass `tick` of the polling fallback: heartbeat and last-seen, ledger re-sync, then the pull
// (every pass), then the configuration check.
struct PollPassPlan {
  bool heartbeat = false;
  bool resync = false;
  bool config_check = false;
  friend bool operator==(const PollPassPlan&, const PollPassPlan&) = default;
};
PollPassPlan poll_pass_plan(std::uint32_t tick);

inline constexpr std::chrono::seconds kBackoffStart{10};
inline constexpr std::chrono::seconds kBackoffMax{300};
// Doubled, at most kBackoffMax.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds backoff);

// A fixed-grid ticker: the first tick is due at its start, each later one a period after the
// one before; ticks that fell due while nobody looked are taken one by one.
class PeriodicTicker {
 public:
  PeriodicTicker(rt::Clock::time_point start, rt::Clock::duration period)
      : next_(start), period_(period) {}
  bool due(rt::Clock::time_point now) const { return now >= next_; }
  rt::Clock::time_point next_due() const { return next_; }
  // Takes the tick that is due (the grid moves one period on).
  void take() { next_ += period_; }

 private:
  rt::Clock::time_point next_;
  rt::Clock::duration period_;
};

}  // namespace hub::cloud
