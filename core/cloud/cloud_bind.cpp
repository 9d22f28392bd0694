/*
 * Handles the "hub.cloud_bind" action, which stores a cloud project's address, key and
 * organisation in the hub's configuration. The handler trims the params, refuses the request if a
 * required one is empty, vets the optional API address, and only then takes the config for writing
 * and saves it. A refused API address does not stop the binding: it is logged, left out of the
 * config and flagged in the reply.
 */
#include "core/cloud/cloud_bind.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>
#include <utility>

#include "core/base/api_base.hpp"
#include "core/base/brand.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/base/text_bounds.hpp"
#include "core/ws/param_bounds.hpp"

namespace hub::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ws::ErrorCode;
using ws::Request;
using ws::Response;

// The param trimmed; a missing or non-text member reads as the empty text.
std::string trimmed_param(const Request& request, std::string_view key) {
  return std::string(base::trim_white_space(ws::param_text(request, key).value_or("")));
}

// Makes a missing, blank or non-text optional param the same thing: no value.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Names the accepted brands but not the refused address, which has not passed validation at this
// point.
std::string invalid_api_base_log() {
  return fmt::format(
      "cloud_bind 下发的 api_base 未通过校验，未落盘（host 须为四品牌 {} 域名且 https，"
      "localhost 除外）",
      fmt::join(base::kBrandIds, "/"));
}

// The normalised address to store, or none when it is refused (the refusal is logged).
asio::awaitable<std::optional<std::string>> accepted_api_base(
    base::ConfigStore& config, std::string_view given,
    const std::optional<std::string>& brand_param) {
  std::optional<std::string> address = base::validate_api_base(given);
  if (!address) {
    log::diag_log(invalid_api_base_log());
    co_return std::nullopt;
  }
  // A brand in the request wins over the stored one, because the same request is about to store
  // it. The stored brand is read only when none is given.
  std::optional<std::string> brand = brand_param;
  if (!brand) {
    auto cfg = co_await config.read();
    brand = cfg->hub.brand;
  }
  if (!base::api_base_matches_brand(brand, *address)) {
    log::diag_log("cloud_bind 下发的 api_base 与本 Hub 品牌不一致，未落盘（防跨品牌错位）: " +
                  log::log_excerpt(address_for_log(*address)));
    // None here tells the caller that an address was given and refused; it does not call this
    // function when there was no address.
    co_return std::nullopt;
  }
  co_return address;
}

}  // namespace

// Without "?" or "#" the search gives npos and the whole address is kept; "host/a?x=1#y" gives
// "host/a".
std::string address_for_log(std::string_view address) {
  return std::string(address.substr(0, address.find_first_of("?#")));
}

namespace {

asio::awaitable<Response> cloud_bind(base::ConfigStore& config, const Request& request) {
  std::string url = trimmed_param(request, "supabase_url");
  std::string anon_key = trimmed_param(request, "supabase_anon_key");
  std::string organization_id = trimmed_param(request, "organization_id");
  std::optional<std::string> warehouse_id = non_empty(trimmed_param(request, "warehouse_id"));
  const std::optional<std::string> api_base = non_empty(trimmed_param(request, "api_base"));
  std::optional<std::string> brand = non_empty(trimmed_param(request, "brand"));
  // Comes before any change, so an incomplete request leaves the stored binding as it was. A value
  // of white space only was trimmed to empty and counts as missing.
  if (url.empty() || anon_key.empty() || organization_id.empty()) {
    co_return ws::ws_reply_error_text(request.id, ErrorCode::BadRequest,
                                      "supabase_url / supabase_anon_key / organization_id 必填");
  }
  bool refused = false;
  std::optional<std::string> store_api_base;
  if (api_base) {
    store_api_base = co_await accepted_api_base(config, *api_base, brand);
    refused = !store_api_base;
  }
  while (url.ends_with('/')) url.pop_back();

  // Taken after accepted_api_base has returned, since that may read the config through a handle of
  // its own.
  auto cfg = co_await config.write();
  base::CloudSection& cloud = cfg->cloud;
  // Compared before organization_id is moved into the config below. A first binding, with no
  // organisation stored yet, is not a change.
  const bool organization_changed =
      !cloud.organization_id.empty() && cloud.organization_id != organization_id;
  cloud.enabled = true;
  cloud.supabase_url = std::move(url);
  cloud.supabase_anon_key = base::Secret(std::move(anon_key));
  cloud.organization_id = std::move(organization_id);
  // Unlike api_base and brand, which keep their stored values when the request gives none, a
  // missing warehouse_id clears the stored one.
  cloud.warehouse_id = std::move(warehouse_id);
  if (store_api_base) cloud.api_base = std::move(store_api_base);
  if (brand) cfg->hub.brand = std::move(brand);
  // The row belongs to the organisation the hub was bound to before.
  if (organization_changed) cloud.hub_row_id.reset();

  // On failure the caller gets an Internal error with the cause instead of the enabled reply.
  if (auto saved = co_await config.save(std::move(cfg)); !saved) {
    co_return ws::ws_reply_error(request.id, ErrorCode::Internal,
                                 "保存云配置失败: " + saved.error());
  }
  json data = {{"enabled", true}};
  if (refused) data["diag_api_base_rejected"] = true;
  co_return ws::ws_reply_ok(request.id, std::move(data));
}

}  // namespace

// The handler keeps a reference to `config`, so the store must outlive the table.
void register_cloud_actions(ws::ActionTable& table, base::ConfigStore& config) {
  // Every field is stored in config.toml.
  std::vector<ws::TextBound> bounds = {
      {"supabase_url", base::kMaxUrlChars},     {"supabase_anon_key", base::kMaxSecretChars},
      {"organization_id", base::kMaxNameChars}, {"warehouse_id", base::kMaxNameChars},
      {"api_base", base::kMaxUrlChars},         {"brand", base::kMaxNameChars},
  };
  table.add("hub.cloud_bind", ws::TokenRule::Paired,
            ws::with_text_bounds(std::move(bounds), [&config](const ws::ActionContext& ctx) {
              return cloud_bind(config, ctx.request);
            }));
}

}  // namespace hub::cloud
