#include "core/scale/scale_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include "core/base/config_store.hpp"
#include "core/rt/blocking.hpp"
#include "core/scale/scale_events.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::scale {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kReadTaskFailed = "读取电子秤的任务异常结束：{}";
constexpr std::string_view kOpenTaskFailed = "打开电子秤的任务异常结束：{}";
constexpr std::string_view kUnknownFailure = "unknown exception";

// Runs an engine call on the pool; a job that threw or was dropped is Failed with
// `task_failed` naming the cause.
template <typename T, typename Job>
asio::awaitable<std::expected<T, ScaleReadError>> on_pool(asio::thread_pool& pool, Job job,
                                                          std::string_view task_failed) {
  std::exception_ptr failure;
  try {
    co_return co_await rt::spawn_blocking(pool, std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(ScaleReadError::failed(
      fmt::format(fmt::runtime(task_failed), rt::exception_text(failure, kUnknownFailure))));
}

}  // namespace

struct ScaleService::EventGate {
  explicit EventGate(ws::EventBus& events) : bus(&events) {}

  std::mutex mu;
  ws::EventBus* bus;

  void publish(ws::HubEvent event) {
    std::lock_guard lock(mu);
    if (bus != nullptr) bus->publish(std::move(event));
  }
};

ScaleService::ScaleService(base::ConfigStore& config, ws::EventBus& events,
                           asio::thread_pool& blocking_pool,
                           std::shared_ptr<platform::hid::Backend> hid)
    : config_(config),
      pool_(blocking_pool),
      registry_(std::make_shared<ScaleRegistry>(std::move(hid))),
      gate_(std::make_shared<EventGate>(events)) {}

ScaleService::~ScaleService() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->bus = nullptr;
  }
  std::lock_guard lock(streams_mu_);
  for (auto& [id, stream] : streams_) stream.forwarder.abort();
  streams_.clear();
}

asio::awaitable<std::optional<base::ScaleEntry>> ScaleService::find_configured(
    std::string device_id) {
  auto cfg = co_await config_.read();
  for (const base::ScaleEntry& entry : cfg->scales) {
    if (entry.device_id == device_id) co_return entry;
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<ConfiguredScale>> ScaleService::list() {
  std::vector<ConfiguredScale> out;
  auto cfg = co_await config_.read();
  out.reserve(cfg->scales.size());
  for (const base::ScaleEntry& entry : cfg->scales) {
    out.push_back({entry, scale_session_active(*registry_, entry.device_id)});
  }
  co_return out;
}

asio::awaitable<std::expected<ScaleReading, ScaleReadError>> ScaleService::read_once(
    base::ScaleEntry entry, std::chrono::milliseconds limit) {
  // Only the open runs on the pool. The wait for a reading is a timer on the io context, so
  // however many reads wait on silent scales, no pool thread is held and no other work waits.
  auto job = [registry = registry_, entry = std::move(entry)] {
    return subscribe_scale(registry, entry);
  };
  auto opened = co_await on_pool<ScaleSubscription>(pool_, std::move(job), kReadTaskFailed);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const ScaleSubscription subscription = std::move(*opened);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    if (auto held = subscription.scale()->latest_reading()) co_return *held;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::unexpected(ScaleReadError::no_response());
    poll.expires_after(
        std::min<std::chrono::steady_clock::duration>(kReadOncePoll, deadline - now));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<ScaleSubscription, ScaleReadError>> ScaleService::subscribe(
    base::ScaleEntry entry) {
  auto job = [registry = registry_, entry = std::move(entry)] {
    return subscribe_scale(registry, entry);
  };
  co_return co_await on_pool<ScaleSubscription>(pool_, std::move(job), kOpenTaskFailed);
}

bool ScaleService::count_start(std::string_view device_id) {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(device_id);
  if (it == streams_.end()) return false;
  ++it->second.starts;
  return true;
}

asio::awaitable<std::expected<void, ScaleReadError>> ScaleService::start_stream(
    base::ScaleEntry entry) {
  if (count_start(entry.device_id)) co_return std::expected<void, ScaleReadError>{};
  auto opened = co_await subscribe(entry);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto updates = subscribe_scale_stream(*opened);
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  ScaleSubscription subscription = std::move(*opened);
  std::lock_guard lock(streams_mu_);
  if (auto it = streams_.find(entry.device_id); it != streams_.end()) {
    // Another start registered it meanwhile: this one only counts, and gives its own
    // subscription back (after the lock, in reverse order of declaration).
    ++it->second.starts;
    co_return std::expected<void, ScaleReadError>{};
  }
  Stream stream{std::move(subscription), 1, {}};
  // Started under the lock, so a stop always finds the forwarder it has to end.
  stream.forwarder = rt::spawn(ex, forward(entry.device_id, std::move(updates), gate_));
  streams_.emplace(entry.device_id, std::move(stream));
  co_return std::expected<void, ScaleReadError>{};
}

void ScaleService::stop_stream(std::string_view device_id) {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(device_id);
  if (it == streams_.end()) return;
  const std::uint64_t before = it->second.starts;
  it->second.starts = before > 0 ? before - 1 : 0;
  if (before >= 2) return;
  it->second.forwarder.abort();
  // Released under the streams lock: the release takes the registry lock after it.
  streams_.erase(it);
}

std::uint64_t ScaleService::stream_starts(std::string_view device_id) const {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(device_id);
  return it == streams_.end() ? 0 : it->second.starts;
}

bool ScaleService::is_open(std::string_view device_id) const {
  return scale_session_active(*registry_, device_id);
}

std::optional<ScaleReading> ScaleService::latest_reading(std::string_view device_id) const {
  return latest_scale_reading(*registry_, device_id);
}

std::optional<std::string> ScaleService::status_text(std::string_view device_id) const {
  return scale_status_text(*registry_, device_id);
}

asio::awaitable<void> ScaleService::forward(std::string device_id, rt::Receiver<ScaleEvent> events,
                                            std::shared_ptr<EventGate> gate) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      // Lagged: the missed updates are skipped. Closed: the scale was closed.
      if (std::holds_alternative<rt::Lagged>(next.error())) continue;
      co_return;
    }
    if (const auto* reading = std::get_if<ScaleReading>(&*next)) {
      gate->publish(ws::HubEvent::of(
          kEventScaleWeight,
          ScaleWeight{device_id, reading->weight_g, reading->unit, reading->stable}));
    } else {
      const auto& change = std::get<ScaleStatusChange>(*next);
      gate->publish(ws::HubEvent::of(kEventDeviceStatusChanged,
                                     DeviceStatusChanged{device_id, change.status}));
    }
  }
}

}  // namespace hub::scale
