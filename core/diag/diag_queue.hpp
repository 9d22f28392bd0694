#pragma once
// The diagnostics service of the running hub: where events and print outcomes go, and the
// bundle requests that wait for the user's consent.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base/diag_event.hpp"
#include "core/diag/bundle_request.hpp"

namespace hub::diag {

class DiagQueue : public base::DiagSink {
 public:
  // Files live in `home` (the hub home directory in the running hub).
  explicit DiagQueue(std::filesystem::path home);

  boost::asio::awaitable<void> enqueue(base::DiagEvent event) override;
  void count_daily_outcome(std::string_view device_key, std::uint64_t ok,
                           std::uint64_t failed) override;

  // The pending bundle requests, oldest first.
  std::vector<DiagBundleRequest> bundle_requests() const;

 private:
  std::filesystem::path home_;
  mutable std::mutex bundle_requests_mu_;
  std::vector<DiagBundleRequest> bundle_requests_;
};

}  // namespace hub::diag
