#include "core/diag/diag_queue.hpp"

#include <expected>
#include <utility>

#include "core/base/log.hpp"
#include "core/diag/diag_state.hpp"
#include "core/diag/event_queue.hpp"
#include "core/rt/blocking.hpp"

namespace hub::diag {

std::string diag_brand(const base::HubConfig& config) {
  return config.hub.brand.value_or(std::string(kDefaultBrand));
}

DiagQueue::DiagQueue(std::filesystem::path home, base::ConfigStore& config,
                     boost::asio::thread_pool& pool)
    : home_(std::move(home)), config_(config), pool_(pool) {}

boost::asio::awaitable<void> DiagQueue::enqueue(base::DiagEvent event) {
  std::string brand;
  {
    auto guard = co_await config_.read();
    brand = diag_brand(*guard);
  }
  auto append = [home = home_, event = std::move(event), brand = std::move(brand)] {
    return append_diag_event(home, event, brand);
  };
  const std::expected<std::uint64_t, std::string> queued =
      co_await rt::spawn_blocking(pool_, std::move(append));
  if (!queued) log::get("diag").warn("诊断事件入队失败（不影响业务）: {}", queued.error());
}

boost::asio::awaitable<void> DiagQueue::count_daily_outcome(std::string device_key,
                                                            std::uint64_t ok,
                                                            std::uint64_t failed) {
  auto count = [home = home_, key = std::move(device_key), ok, failed] {
    diag::count_daily_outcome(home, key, ok, failed);
  };
  co_await rt::spawn_blocking(pool_, std::move(count));
}

std::vector<DiagBundleRequest> DiagQueue::bundle_requests() const {
  std::lock_guard lock(bundle_requests_mu_);
  return bundle_requests_;
}

void DiagQueue::replace_bundle_requests(std::vector<DiagBundleRequest> requests) {
  std::lock_guard lock(bundle_requests_mu_);
  bundle_requests_ = std::move(requests);
}

void DiagQueue::remove_bundle_request(std::string_view id) {
  std::lock_guard lock(bundle_requests_mu_);
  std::erase_if(bundle_requests_, [&](const DiagBundleRequest& r) { return r.id == id; });
}

}  // namespace hub::diag
