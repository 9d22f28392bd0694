#include "core/ws/actions_hub.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/base/tokens.hpp"
#include "core/ws/pair_throttle.hpp"
#include "core/ws/service.hpp"

namespace hub::ws {
namespace {

spdlog::logger& lg() { return hub::log::get("ws"); }

constexpr std::string_view kPairCodeWrongLog = "配对失败：配对码不正确，已拒绝本次配对请求";
constexpr std::string_view kPairCodeWrongText = "配对码不正确，请查看托盘图标上的配对码";

Response wrong_code(const Request& request) {
  return ws_reply_error_text(request.id, ErrorCode::InvalidCode, kPairCodeWrongText);
}

}  // namespace

boost::asio::awaitable<Response> action_hub_info(const ActionContext& ctx) {
  std::optional<std::string> hub_row_id;
  {
    auto cfg = co_await read_hub_config(*ctx.state);
    hub_row_id = cfg->cloud.hub_row_id;
  }
  nlohmann::json data = {
      {"app", kAppId},
      {"version", kHubVersion},
      {"platform", kHubPlatform},
      {"hostname", host_name()},
      {"cloud_hub_id", hub_row_id ? nlohmann::json(*hub_row_id) : nlohmann::json(nullptr)},
      {"capabilities", nlohmann::json::array({"document_print", "scale_serial", "cratescope"})},
  };
  co_return ws_reply_ok(ctx.request.id, std::move(data));
}

boost::asio::awaitable<Response> action_hub_pair(const ActionContext& ctx) {
  const Request& request = ctx.request;
  PairThrottle& throttle = *ctx.state->pair_throttle;
  // Refused before the lock and before the comparison: a back-off must not queue behind (or
  // answer like) a real attempt.
  if (!throttle.admit()) co_return wrong_code(request);

  // Anything but a text counts as the empty text.
  const std::string code(param_text(request, "code").value_or(""));
  auto cfg = co_await write_hub_config(*ctx.state);
  if (!base::constant_time_equal(code, cfg->hub.pairing_code)) {
    lg().warn("{}", kPairCodeWrongLog);
    if (const auto backoff = throttle.record_failure(); backoff.count() > 0) {
      lg().warn("配对失败次数过多，暂停配对 {} 秒", backoff.count());
    }
    co_return wrong_code(request);
  }
  throttle.record_success();

  std::string token = base::new_token();
  std::optional<std::string> previous_hash =
      std::exchange(cfg->hub.token_hash, base::salted_token_hash(cfg->hub.token_salt, token));
  if (auto saved = base::save_hub_config(*cfg); !saved) {
    // Nobody receives the new token: keep the one that was valid, not a hash nobody can match.
    cfg->hub.token_hash = std::move(previous_hash);
    lg().error("配对成功但保存失败: {}", log::log_excerpt(saved.error()));
    co_return ws_reply_error(request.id, ErrorCode::Internal, "保存配对信息失败: " + saved.error());
  }
  lg().info("配对成功，已下发 token");
  co_return ws_reply_ok(request.id, nlohmann::json{{"token", std::move(token)}});
}

}  // namespace hub::ws
