#pragma once
// A diagnostics sink that keeps what it is given, for tests; any thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/diag_event.hpp"
#include "testing/hang_limit.hpp"

namespace hub::testing {

class RecordingDiagSink : public base::DiagSink {
 public:
  struct Count {
    std::string device_key;
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    friend bool operator==(const Count&, const Count&) = default;
  };

  boost::asio::awaitable<void> enqueue(base::DiagEvent event) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
    co_return;
  }
  boost::asio::awaitable<void> count_daily_outcome(std::string device_key, std::uint64_t ok,
                                                   std::uint64_t failed) override {
    {
      std::lock_guard lock(mu_);
      counts_.push_back({std::move(device_key), ok, failed});
    }
    co_return;
  }

  std::vector<base::DiagEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Count> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  // Waits until `n` events in all have come (events are often queued after the log line that
  // a test waits for); false after `limit`.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds limit = kHangLimit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<base::DiagEvent> events_;
  std::vector<Count> counts_;
};

}  // namespace hub::testing
