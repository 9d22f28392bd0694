#include "core/ws/actions_scale.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "core/rt/blocking.hpp"
#include "core/rt/task.hpp"
#include "core/scale/scale_records.hpp"
#include "core/ws/blocking_pool.hpp"

namespace hub::ws {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kScaleNotFound = "找不到这台电子秤，请先在 Lumarok 里添加这台秤";
constexpr std::string_view kReadTaskFailed = "读取电子秤的任务异常结束：{}";
constexpr std::string_view kOpenTaskFailed = "打开电子秤的任务异常结束：{}";

constexpr std::chrono::milliseconds kDefaultReadLimit{5000};
constexpr std::uint64_t kMinReadLimitMs = 500;
constexpr std::uint64_t kMaxReadLimitMs = 30000;

// A copy of the first configured scale with exactly that id, taken under the read lock.
asio::awaitable<std::optional<base::ScaleEntry>> find_configured_scale(HubState& state,
                                                                       std::string_view device_id) {
  auto cfg = co_await read_hub_config(state);
  for (const base::ScaleEntry& entry : cfg->scales) {
    if (entry.device_id == device_id) co_return entry;
  }
  co_return std::nullopt;
}

Response scale_not_found(const Request& request) {
  return ws_reply_error_text(request.id, ErrorCode::DeviceNotFound, kScaleNotFound);
}

// Counts one more start of a registered stream; false when there is none.
bool count_start(HubState& state, std::string_view device_id) {
  std::lock_guard lock(state.scale_streams_mu);
  auto it = state.scale_streams.find(device_id);
  if (it == state.scale_streams.end()) return false;
  ++it->second.starts;
  return true;
}

struct SubscribeJob {
  std::shared_ptr<scale::ScaleRegistry> registry;
  base::ScaleEntry entry;
  std::expected<scale::ScaleSubscription, scale::ScaleReadError> operator()() const {
    return scale::subscribe_scale(registry, entry);
  }
};

struct ReadOnceJob {
  std::shared_ptr<scale::ScaleRegistry> registry;
  base::ScaleEntry entry;
  std::chrono::milliseconds limit;
  std::expected<scale::ScaleReading, scale::ScaleReadError> operator()() const {
    return scale::read_scale_once(registry, entry, limit);
  }
};

// Runs job on the blocking pool; the task's failure text when it threw or was dropped.
template <typename Job>
asio::awaitable<std::expected<std::invoke_result_t<Job&>, std::string>> run_blocking(Job job) {
  std::optional<std::invoke_result_t<Job&>> out;
  std::string failure;
  try {
    out.emplace(co_await rt::spawn_blocking(ws_blocking_pool(), std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!out) co_return std::unexpected(std::move(failure));
  co_return std::move(*out);
}

}  // namespace

std::chrono::milliseconds scale_read_limit(const Request& request) {
  if (!request.params || !request.params->is_object()) return kDefaultReadLimit;
  auto it = request.params->find("timeout_ms");
  if (it == request.params->end() || !it->is_number_integer()) return kDefaultReadLimit;
  std::uint64_t ms = 0;
  if (it->is_number_unsigned()) {
    ms = it->get<std::uint64_t>();
  } else {
    const auto value = it->get<std::int64_t>();
    if (value < 0) return kDefaultReadLimit;
    ms = static_cast<std::uint64_t>(value);
  }
  return std::chrono::milliseconds(std::clamp(ms, kMinReadLimitMs, kMaxReadLimitMs));
}

asio::awaitable<Response> action_scale_list(const ActionContext& ctx) {
  nlohmann::json scales = nlohmann::json::array();
  {
    auto cfg = co_await read_hub_config(*ctx.state);
    for (const base::ScaleEntry& entry : cfg->scales) {
      const bool open = scale::scale_session_active(*ctx.state->scales, entry.device_id);
      scales.push_back(scale::scale_entry_status_json(entry, open));
    }
  }
  co_return ws_reply_ok(ctx.request.id, {{"scales", std::move(scales)}});
}

asio::awaitable<Response> action_scale_read(const ActionContext& ctx) {
  auto entry = co_await find_configured_scale(*ctx.state, param_device_id(ctx.request));
  if (!entry) co_return scale_not_found(ctx.request);
  ReadOnceJob job{ctx.state->scales, std::move(*entry), scale_read_limit(ctx.request)};
  auto result = co_await run_blocking(std::move(job));
  if (!result) {
    co_return ws_reply_error(ctx.request.id, ErrorCode::Internal,
                             fmt::format(fmt::runtime(kReadTaskFailed), result.error()));
  }
  if (!*result) co_return scale_error_reply(ctx.request.id, result->error());
  co_return ws_reply_ok(ctx.request.id, scale::weight_reading_json(**result));
}

asio::awaitable<std::expected<void, scale::ScaleReadError>> start_scale_stream(
    std::shared_ptr<HubState> state, base::ScaleEntry entry) {
  if (count_start(*state, entry.device_id)) co_return std::expected<void, scale::ScaleReadError>{};
  SubscribeJob job{state->scales, entry};
  auto opened = co_await run_blocking(std::move(job));
  if (!opened) {
    co_return std::unexpected(
        scale::ScaleReadError::failed(fmt::format(fmt::runtime(kOpenTaskFailed), opened.error())));
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  auto subscription = std::make_unique<scale::ScaleSubscription>(std::move(**opened));
  auto updates = scale::subscribe_scale_stream(*subscription);
  const auto ex = rt::runtime_executor(co_await asio::this_coro::executor);
  std::lock_guard lock(state->scale_streams_mu);
  if (auto it = state->scale_streams.find(entry.device_id); it != state->scale_streams.end()) {
    // Another start registered it meanwhile: this one only counts, and gives its own
    // subscription back (after the lock, in reverse order of declaration).
    ++it->second.starts;
    co_return std::expected<void, scale::ScaleReadError>{};
  }
  ScaleStreamEntry stream{std::move(subscription), 1, {}};
  // Started under the lock, so a stop always finds the forwarder it has to end.
  stream.forwarder =
      rt::spawn(ex, forward_scale_stream(entry.device_id, std::move(updates), state->events));
  state->scale_streams.emplace(entry.device_id, std::move(stream));
  co_return std::expected<void, scale::ScaleReadError>{};
}

asio::awaitable<Response> action_scale_stream_start(const ActionContext& ctx) {
  auto entry = co_await find_configured_scale(*ctx.state, param_device_id(ctx.request));
  if (!entry) co_return scale_not_found(ctx.request);
  const std::string device_id = entry->device_id;
  auto started = co_await start_scale_stream(ctx.state, std::move(*entry));
  if (!started) co_return scale_error_reply(ctx.request.id, started.error());
  {
    std::lock_guard lock(ctx.streams->mu);
    ctx.streams->device_ids.push_back(device_id);
  }
  co_return ws_reply_ok(ctx.request.id, {{"streaming", true}});
}

asio::awaitable<Response> action_scale_stream_stop(const ActionContext& ctx) {
  const std::string device_id = param_device_id(ctx.request);
  bool removed = false;
  {
    std::lock_guard lock(ctx.streams->mu);
    auto& ids = ctx.streams->device_ids;
    if (auto it = std::find(ids.begin(), ids.end(), device_id); it != ids.end()) {
      ids.erase(it);
      removed = true;
    }
  }
  if (removed) stop_scale_stream(*ctx.state, device_id);
  co_return ws_reply_ok(ctx.request.id, {{"streaming", false}});
}

asio::awaitable<void> forward_scale_stream(std::string device_id,
                                           rt::Receiver<scale::ScaleEvent> events,
                                           rt::Sender<HubEvent> hub_events) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      // Lagged: the missed updates are skipped. Closed: the scale was closed.
      if (std::holds_alternative<rt::Lagged>(next.error())) continue;
      co_return;
    }
    // No open connection: the push is dropped, like every push.
    if (const auto* reading = std::get_if<scale::ScaleReading>(&*next)) {
      (void)hub_events.send(
          HubEvent(ScaleWeight{device_id, reading->weight_g, reading->unit, reading->stable}));
    } else {
      const auto& change = std::get<scale::ScaleStatusChange>(*next);
      (void)hub_events.send(HubEvent(DeviceStatusChanged{device_id, change.status}));
    }
  }
}

}  // namespace hub::ws
