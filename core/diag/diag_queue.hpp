#pragma once
// The diagnostics service of the running hub: where events and print outcomes go, and the
// bundle requests that wait for the user's consent.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config_store.hpp"
#include "core/base/diag_event.hpp"
#include "core/diag/bundle_request.hpp"

namespace hub::diag {

class DiagQueue : public base::DiagSink {
 public:
  // Files live in `home` (the hub home directory in the running hub); the brand comes from
  // `config`; the file cycles run on `pool`. Both must outlive the queue.
  DiagQueue(std::filesystem::path home, base::ConfigStore& config, boost::asio::thread_pool& pool);

  // Appends the redacted event to diag-queue.jsonl; a failure is only logged.
  boost::asio::awaitable<void> enqueue(base::DiagEvent event) override;
  boost::asio::awaitable<void> count_daily_outcome(std::string device_key, std::uint64_t ok,
                                                   std::uint64_t failed) override;

  const std::filesystem::path& home() const { return home_; }
  base::ConfigStore& config() { return config_; }
  boost::asio::thread_pool& pool() { return pool_; }

  // The pending bundle requests in the server's order.
  std::vector<DiagBundleRequest> bundle_requests() const;
  // Replaces the whole list (a good poll).
  void replace_bundle_requests(std::vector<DiagBundleRequest> requests);
  // Removes every entry with this id.
  void remove_bundle_request(std::string_view id);

 private:
  std::filesystem::path home_;
  base::ConfigStore& config_;
  boost::asio::thread_pool& pool_;
  mutable std::mutex bundle_requests_mu_;
  std::vector<DiagBundleRequest> bundle_requests_;
};

// The brand of the installation: the hub section's (an empty text counts), else "ternvale".
std::string diag_brand(const base::HubConfig& config);

}  // namespace hub::diag
