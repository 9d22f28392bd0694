#include "core/scale/scale_actions.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base/text_bounds.hpp"
#include "core/scale/scale_records.hpp"
#include "core/ws/param_bounds.hpp"

namespace hub::scale {
namespace asio = boost::asio;
using ws::ErrorCode;
using ws::Response;
namespace {

constexpr std::string_view kScaleNotFound = "找不到这台电子秤，请先在 Lumarok 里添加这台秤";

constexpr std::chrono::milliseconds kDefaultReadLimit{5000};
constexpr std::uint64_t kMinReadLimitMs = 500;
constexpr std::uint64_t kMaxReadLimitMs = 30000;

// The weight streams that requests on one connection started, one entry per start; the end of
// the connection gives each of them back.
class ConnectionStreams {
 public:
  explicit ConnectionStreams(ScaleService& service) : service_(service) {}
  ~ConnectionStreams() {
    for (const std::string& id : device_ids_) service_.stop_stream(id);
  }
  ConnectionStreams(const ConnectionStreams&) = delete;
  ConnectionStreams& operator=(const ConnectionStreams&) = delete;

  void add(std::string device_id) {
    std::lock_guard lock(mu_);
    device_ids_.push_back(std::move(device_id));
  }
  // Takes out one start of the device; false when this connection holds none.
  bool remove(std::string_view device_id) {
    std::lock_guard lock(mu_);
    auto it = std::find(device_ids_.begin(), device_ids_.end(), device_id);
    if (it == device_ids_.end()) return false;
    device_ids_.erase(it);
    return true;
  }

 private:
  ScaleService& service_;
  std::mutex mu_;
  std::vector<std::string> device_ids_;
};

std::shared_ptr<ConnectionStreams> streams_of(ws::ConnectionScope& connection,
                                              ScaleService& service) {
  return connection.get<ConnectionStreams>(
      [&service] { return std::make_shared<ConnectionStreams>(service); });
}

Response scale_not_found(std::string_view id) {
  return ws::ws_reply_error_text(id, ErrorCode::DeviceNotFound, kScaleNotFound);
}

asio::awaitable<Response> scale_list(ScaleService& service, std::string id) {
  nlohmann::json scales = nlohmann::json::array();
  for (const ConfiguredScale& scale : co_await service.list()) {
    scales.push_back(scale_entry_status_json(scale.entry, scale.open));
  }
  co_return ws::ws_reply_ok(id, {{"scales", std::move(scales)}});
}

asio::awaitable<Response> scale_read(ScaleService& service, std::string id, std::string device_id,
                                     std::chrono::milliseconds limit) {
  auto entry = co_await service.find_configured(std::move(device_id));
  if (!entry) co_return scale_not_found(id);
  auto reading = co_await service.read_once(std::move(*entry), limit);
  if (!reading) co_return scale_error_reply(id, reading.error());
  co_return ws::ws_reply_ok(id, weight_reading_json(*reading));
}

asio::awaitable<Response> scale_stream_start(ScaleService& service, ws::ConnectionScope& connection,
                                             std::string id, std::string device_id) {
  auto entry = co_await service.find_configured(std::move(device_id));
  if (!entry) co_return scale_not_found(id);
  std::string started_id = entry->device_id;
  auto started = co_await service.start_stream(std::move(*entry));
  if (!started) co_return scale_error_reply(id, started.error());
  streams_of(connection, service)->add(std::move(started_id));
  co_return ws::ws_reply_ok(id, {{"streaming", true}});
}

asio::awaitable<Response> scale_stream_stop(ScaleService& service, ws::ConnectionScope& connection,
                                            std::string id, std::string device_id) {
  if (streams_of(connection, service)->remove(device_id)) service.stop_stream(device_id);
  co_return ws::ws_reply_ok(id, {{"streaming", false}});
}

}  // namespace

void register_scale_actions(ws::ActionTable& table, ScaleService& service) {
  using ws::ActionContext;
  using ws::TokenRule;
  // A device id is kept with a stream and may reach a log line.
  const auto bounded = [](ws::ActionHandler h) {
    return ws::with_text_bounds({{"device_id", base::kMaxDeviceIdChars}}, std::move(h));
  };
  table.add("scale.list", TokenRule::Paired,
            [&service](const ActionContext& ctx) { return scale_list(service, ctx.request.id); });
  table.add("scale.read", TokenRule::Paired, bounded([&service](const ActionContext& ctx) {
              return scale_read(service, ctx.request.id, ws::param_device_id(ctx.request),
                                scale_read_limit(ctx.request));
            }));
  table.add("scale.stream.start", TokenRule::Paired, bounded([&service](const ActionContext& ctx) {
              return scale_stream_start(service, ctx.connection, ctx.request.id,
                                        ws::param_device_id(ctx.request));
            }));
  table.add("scale.stream.stop", TokenRule::Paired, bounded([&service](const ActionContext& ctx) {
              return scale_stream_stop(service, ctx.connection, ctx.request.id,
                                       ws::param_device_id(ctx.request));
            }));
}

std::chrono::milliseconds scale_read_limit(const ws::Request& request) {
  const nlohmann::json* given = ws::param(request, "timeout_ms");
  if (given == nullptr || !given->is_number_integer()) return kDefaultReadLimit;
  std::uint64_t ms = 0;
  if (given->is_number_unsigned()) {
    ms = given->get<std::uint64_t>();
  } else {
    const auto value = given->get<std::int64_t>();
    if (value < 0) return kDefaultReadLimit;
    ms = static_cast<std::uint64_t>(value);
  }
  return std::chrono::milliseconds(std::clamp(ms, kMinReadLimitMs, kMaxReadLimitMs));
}

Response scale_error_reply(std::string_view id, const ScaleReadError& error) {
  using Kind = ScaleReadError::Kind;
  switch (error.kind) {
    case Kind::Busy:
      return ws::ws_reply_error(id, ErrorCode::ScaleBusy, error.text);
    case Kind::NoResponse:
      return ws::ws_reply_error_text(id, ErrorCode::ScaleTimeout, kScaleNoResponseText);
    case Kind::Failed:
      break;
  }
  return ws::ws_reply_error(id, ErrorCode::Internal, error.text);
}

}  // namespace hub::scale
