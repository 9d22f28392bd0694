#include "core/diag/diag_queue.hpp"

#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/diag/diag_state.hpp"

namespace hub::diag {

DiagQueue::DiagQueue(std::filesystem::path home) : home_(std::move(home)) {}

boost::asio::awaitable<void> DiagQueue::enqueue(base::DiagEvent event) {
  // Until the on-disk queue exists the event is only kept in the log.
  hub::log::get("diag").info("诊断事件（队列尚未启用）: step={} code={} message={}",
                             log::log_excerpt(event.step), event.error_code.value_or("-"),
                             log::log_excerpt(event.message));
  co_return;
}

void DiagQueue::count_daily_outcome(std::string_view device_key, std::uint64_t ok,
                                    std::uint64_t failed) {
  auto counted = bump_daily_counts(home_, local_date_today(), device_key, ok, failed);
  if (!counted) {
    hub::log::get("diag").warn("诊断每日计数累计失败（不影响业务）: {}", counted.error());
  }
}

std::vector<DiagBundleRequest> DiagQueue::bundle_requests() const {
  std::lock_guard lock(bundle_requests_mu_);
  return bundle_requests_;
}

}  // namespace hub::diag
