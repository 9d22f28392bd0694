#include "core/ws/actions_hub.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/base/tokens.hpp"
#include "core/platform/dirs.hpp"

namespace hub::ws {
namespace {

namespace asio = boost::asio;

spdlog::logger& lg() { return hub::log::get("ws"); }

constexpr std::string_view kPairCodeWrongLog = "配对失败：配对码不正确，已拒绝本次配对请求";
constexpr std::string_view kPairCodeWrongText = "配对码不正确，请查看托盘图标上的配对码";

constexpr std::string_view kCapabilities[] = {"document_print", "scale_serial", "cratescope"};

Response wrong_code(const Request& request) {
  return ws_reply_error_text(request.id, ErrorCode::InvalidCode, kPairCodeWrongText);
}

asio::awaitable<Response> hub_info(HubActionDeps deps, const Request& request) {
  std::optional<std::string> hub_row_id;
  if (auto cfg = deps.config.try_read()) {
    hub_row_id = (*cfg)->cloud.hub_row_id;
  } else {
    auto waited = co_await deps.config.read();
    hub_row_id = waited->cloud.hub_row_id;
  }
  // Written straight to text: the most frequent request is worth no value tree.
  std::string data;
  data.reserve(192);
  base::JsonObjectWriter o(data);
  o.begin();
  base::write_json_string(o.key("app"), kAppId);
  {
    base::JsonArrayWriter capabilities(o.key("capabilities"));
    capabilities.begin();
    for (const std::string_view c : kCapabilities) {
      base::write_json_string(capabilities.item(), c);
    }
    capabilities.end();
  }
  if (hub_row_id) {
    base::write_json_string(o.key("cloud_hub_id"), *hub_row_id);
  } else {
    base::write_null(o.key("cloud_hub_id"));
  }
  base::write_json_string(o.key("hostname"), platform::host_name());
  base::write_json_string(o.key("platform"), platform::kHubPlatform);
  base::write_json_string(o.key("version"), deps.version);
  o.end();
  co_return ws_reply_ok_text(request.id, std::move(data));
}

asio::awaitable<Response> hub_pair(HubActionDeps deps, const Request& request,
                                   const ConnectionPeer& peer) {
  PairThrottle& throttle = deps.pair_throttle;
  const std::string client = pair_client_key(peer.origin, peer.address, deps.throttle_per_address);
  // Refused before the lock and before the comparison: a back-off must not queue behind (or
  // answer like) a real attempt.
  if (!throttle.admit(client)) co_return wrong_code(request);

  // Anything but a text counts as the empty text.
  const std::string code(param_text(request, "code").value_or(""));
  auto cfg = co_await deps.config.write();
  // Asked again in turn: attempts that queued while earlier ones failed must not be compared.
  if (!throttle.admit(client)) co_return wrong_code(request);
  if (!base::constant_time_equal(code, cfg->hub.pairing_code)) {
    lg().warn("{}", kPairCodeWrongLog);
    if (const auto backoff = throttle.record_failure(client); backoff.count() > 0) {
      lg().warn("配对失败次数过多，暂停配对 {} 秒", backoff.count());
    }
    co_return wrong_code(request);
  }
  throttle.record_success(client);

  std::string token = base::new_token();
  const std::string new_hash = base::salted_token_hash(cfg->hub.token_salt, token);
  std::optional<std::string> previous_hash = std::exchange(cfg->hub.token_hash, new_hash);
  // Nobody receives the new token: keep the one that was valid, not a hash nobody can match.
  // Undone before the lock goes, so no other writer saves the hash in between.
  auto restore = [previous = std::move(previous_hash)](base::HubConfig& c) mutable {
    c.hub.token_hash = std::move(previous);
  };
  if (auto saved = co_await deps.config.save_or_undo(std::move(cfg), std::move(restore)); !saved) {
    lg().error("配对成功但保存失败: {}", log::log_excerpt(saved.error()));
    co_return ws_reply_error(request.id, ErrorCode::Internal, "保存配对信息失败: " + saved.error());
  }
  lg().info("配对成功，已下发 token");
  co_return ws_reply_ok(request.id, nlohmann::json{{"token", std::move(token)}});
}

}  // namespace

void register_hub_actions(ActionTable& table, HubActionDeps deps) {
  table.add("hub.info", TokenRule::Open,
            [deps](const ActionContext& ctx) { return hub_info(deps, ctx.request); });
  table.add("hub.pair", TokenRule::Open, [deps](const ActionContext& ctx) {
    return hub_pair(deps, ctx.request, ctx.connection.peer());
  });
}

}  // namespace hub::ws
