#pragma once
// A diagnostics sink that keeps what it is given, for tests; any thread.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/diag_event.hpp"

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
    co_return;
  }
  void count_daily_outcome(std::string_view device_key, std::uint64_t ok,
                           std::uint64_t failed) override {
    std::lock_guard lock(mu_);
    counts_.push_back({std::string(device_key), ok, failed});
  }

  std::vector<base::DiagEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Count> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::DiagEvent> events_;
  std::vector<Count> counts_;
};

}  // namespace hub::testing
