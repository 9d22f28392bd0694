#include "core/ws/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/rt/task.hpp"

namespace hub::ws {
namespace {

spdlog::logger& lg() { return hub::log::get("ws"); }

// A known name as it is; anything else only by its length, so peers cannot write into the log.
std::string action_for_log(const ActionTable::Route* route, std::string_view action) {
  if (route != nullptr) return route->name;
  return fmt::format("<未知，长度 {}>", action.size());
}

// What the params of one request may take. For the actions that need no token, which anyone
// can send, little beyond their texts; for the others a few times the message (a document's
// base64 text is one string as long as the message).
constexpr std::uint64_t kTokenFreeParamsStructure = 64 << 10;
constexpr std::uint64_t kParamsMemoryPerByte = 4;
constexpr std::uint64_t kParamsMemoryFloor = 1 << 20;

bool build_params(RequestHead& head, TokenRule rule, std::size_t text_size, MessageMemory* memory) {
  const std::uint64_t total = kParamsMemoryFloor + kParamsMemoryPerByte * text_size;
  const std::uint64_t structure =
      rule == TokenRule::Paired ? base::JsonBudget::kUnlimited : kTokenFreeParamsStructure;
  std::function<bool(std::uint64_t)> grow;
  if (memory != nullptr) grow = [memory](std::uint64_t more) { return memory->grow_by(more); };
  base::JsonBudget budget(total, structure, std::move(grow));
  return build_request_params(head, budget).has_value();
}

}  // namespace

Dispatcher::UnpairedLines::UnpairedLines(rt::Clock& clock, log::ThrottleLimits limits)
    : request("WS 请求（无有效 token）", clock, limits),
      refused("WS 请求被拒", clock, limits),
      unreadable("WS 请求 JSON 解析失败", clock, limits),
      oversized("WS 请求参数占用内存超过上限", clock, limits) {}

Dispatcher::Dispatcher(ActionTable table, base::ConfigStore& config, rt::Clock& clock,
                       log::ThrottleLimits limits)
    : table_(std::move(table)),
      config_(config),
      unpaired_(std::make_shared<UnpairedLines>(clock, limits)),
      verified_(std::make_shared<VerifiedTokens>()) {}

bool Dispatcher::token_matches(const base::HubConfig& config, const std::string& token) const {
  const auto& hub = config.hub;
  return hub.token_hash && verified_->matches(hub.token_salt, token, *hub.token_hash);
}

boost::asio::awaitable<bool> Dispatcher::token_valid(const Request& request) const {
  if (!request.token) co_return false;
  // A free lock is read at once: waiting for it is a coroutine frame of its own.
  if (auto cfg = config_.try_read()) co_return token_matches(**cfg, *request.token);
  auto cfg = co_await config_.read();
  co_return token_matches(*cfg, *request.token);
}

boost::asio::awaitable<Response> Dispatcher::handle(std::string text,
                                                    ConnectionScope& connection) const {
  co_return co_await handle_view(text, connection);
}

boost::asio::awaitable<Response> Dispatcher::handle_view(std::string_view text,
                                                         ConnectionScope& connection,
                                                         MessageMemory* memory) const {
  auto parsed = read_request_head(text);
  if (!parsed) {
    const std::string error = parsed.error().text();
    unpaired_->unreadable.log(lg(), spdlog::level::warn, "WS 请求 JSON 解析失败: {}",
                              log::log_excerpt(error));
    co_return ws_reply_error(std::string_view(), ErrorCode::BadRequest, "JSON 解析失败: " + error);
  }
  const Request& request = parsed->request;
  const ActionTable::Route* route = table_.find(request.action);
  const std::string logged_action = action_for_log(route, request.action);
  const bool needs_token = route == nullptr || route->rule == TokenRule::Paired;
  // A public action's token is looked at too: only a paired request's line is never held back.
  const bool paired = request.token && co_await token_valid(request);
  if (paired) {
    lg().info("WS 请求：action={}", logged_action);
  } else {
    unpaired_->request.log(lg(), spdlog::level::info, "WS 请求：action={}", logged_action);
  }

  if (needs_token) {
    if (!paired) {
      unpaired_->refused.log(lg(), spdlog::level::warn, "WS 请求被拒：action={} token 无效或未配对",
                             logged_action);
      co_return ws_reply_error_text(request.id, ErrorCode::InvalidToken,
                                    "未配对或 token 无效，请先配对");
    }
  }
  if (route == nullptr) {
    co_return ws_reply_error(request.id, ErrorCode::BadRequest, "未知 action: " + request.action);
  }
  if (!route->handler) {
    co_return ws_reply_error(request.id, ErrorCode::Internal, "功能尚未启用: " + request.action);
  }
  if (!build_params(*parsed, route->rule, text.size(), memory)) {
    if (paired) {
      lg().warn("WS 请求参数占用内存超过上限：action={}", logged_action);
    } else {
      unpaired_->oversized.log(lg(), spdlog::level::warn, "WS 请求参数占用内存超过上限：action={}",
                               logged_action);
    }
    co_return ws_reply_error_text(request.id, ErrorCode::BadRequest, "请求参数过大，超过内存上限");
  }
  std::exception_ptr failure;
  try {
    co_return co_await route->handler(ActionContext{request, connection});
  } catch (...) {
    failure = std::current_exception();
  }
  // The connection stays: one failed request answers INTERNAL like any other failure.
  const std::string what = rt::exception_text(failure, "unknown exception");
  lg().error("WS 请求处理异常：action={}: {}", logged_action, log::log_excerpt(what));
  co_return ws_reply_error(request.id, ErrorCode::Internal, "请求处理异常: " + what);
}

}  // namespace hub::ws
