#include "core/ws/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/base/tokens.hpp"
#include "core/ws/actions.hpp"
#include "core/ws/actions_cloud.hpp"
#include "core/ws/actions_hub.hpp"
#include "core/ws/actions_printer.hpp"
#include "core/ws/actions_scale.hpp"

namespace hub::ws {
namespace {

spdlog::logger& lg() { return hub::log::get("ws"); }

struct ActionRoute {
  std::string_view name;
  bool needs_token;
  Action run;  // null: the action's subsystem is not wired in yet
};

// Every action the endpoint knows, by its exact name.
constexpr std::array<ActionRoute, 19> kRoutes = {{
    {"hub.info", false, action_hub_info},
    {"hub.pair", false, action_hub_pair},
    {"hub.cloud_bind", true, action_hub_cloud_bind},
    {"device.register", true, action_device_register},
    {"printer.list", true, action_printer_list},
    {"printer.print", true, action_printer_print},
    {"printer.print_document", true, nullptr},
    {"printer.discover", true, nullptr},
    {"printer.status", true, action_printer_status},
    {"printer.set_default", true, action_printer_set_default},
    {"scale.list", true, action_scale_list},
    {"scale.read", true, action_scale_read},
    {"scale.stream.start", true, action_scale_stream_start},
    {"scale.stream.stop", true, action_scale_stream_stop},
    {"cratescope.status", true, nullptr},
    {"cratescope.snapshot", true, nullptr},
    {"cratescope.set_rtsp_secret", true, nullptr},
    {"cratescope.clear_rtsp_secret", true, nullptr},
    {"vision_detect.status", true, nullptr},
}};

const ActionRoute* find_route(std::string_view action) {
  for (const ActionRoute& r : kRoutes) {
    if (r.name == action) return &r;
  }
  return nullptr;
}

// A known name as it is; anything else only by its length, so peers cannot write into the log.
std::string action_for_log(const ActionRoute* route, std::string_view action) {
  if (route != nullptr) return std::string(route->name);
  return fmt::format("<未知，长度 {}>", action.size());
}

boost::asio::awaitable<bool> token_valid(HubState& state, const Request& request) {
  if (!request.token) co_return false;
  auto cfg = co_await read_hub_config(state);
  const auto& hub = cfg->hub;
  co_return hub.token_hash&& base::token_matches(hub.token_salt, *request.token, *hub.token_hash);
}

}  // namespace

boost::asio::awaitable<Response> handle_request(std::shared_ptr<HubState> state, std::string text,
                                                std::shared_ptr<ConnectionStreams> streams) {
  auto parsed = read_request(text);
  if (!parsed) {
    const std::string error = parsed.error().text();
    lg().warn("WS 请求 JSON 解析失败: {}", log::log_excerpt(error));
    co_return ws_reply_error(std::string_view(), ErrorCode::BadRequest, "JSON 解析失败: " + error);
  }
  const Request& request = *parsed;
  const ActionRoute* route = find_route(request.action);
  const std::string logged_action = action_for_log(route, request.action);
  lg().info("WS 请求：action={}", logged_action);

  if (route == nullptr || route->needs_token) {
    if (!co_await token_valid(*state, request)) {
      lg().warn("WS 请求被拒：action={} token 无效或未配对", logged_action);
      co_return ws_reply_error_text(request.id, ErrorCode::InvalidToken,
                                    "未配对或 token 无效，请先配对");
    }
  }
  if (route == nullptr) {
    co_return ws_reply_error(request.id, ErrorCode::BadRequest, "未知 action: " + request.action);
  }
  if (route->run == nullptr) {
    co_return ws_reply_error(request.id, ErrorCode::Internal, "功能尚未启用: " + request.action);
  }
  const ActionContext ctx{state, request, streams};
  co_return co_await route->run(ctx);
}

}  // namespace hub::ws
