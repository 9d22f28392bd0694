/*
 * Turns the hub's configuration into a CloudContext, the set of values the cloud code works with,
 * or into none while the binding is incomplete. load_cloud_context reads the store and passes the
 * config to cloud_context_of, which tests cloud_binding_ready first and then fills in the fields.
 * The host name, platform and time helpers add what the config does not hold.
 */
#include "core/cloud/cloud_context.hpp"

#include <fmt/format.h>

#include <ctime>

#include "core/base/api_base.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::cloud {

bool cloud_binding_ready(const base::HubConfig& config) {
  const base::CloudSection& cloud = config.cloud;
  // A complete cloud section is not enough: without a token hash the hub is not ready either.
  return cloud.enabled && !cloud.supabase_url.empty() && !cloud.supabase_anon_key.empty() &&
         !cloud.organization_id.empty() && config.hub.token_hash.has_value();
}

std::optional<CloudContext> cloud_context_of(const base::HubConfig& config) {
  if (!cloud_binding_ready(config)) return std::nullopt;
  const base::CloudSection& cloud = config.cloud;
  CloudContext ctx;
  ctx.supabase_url = cloud.supabase_url;
  ctx.supabase_anon_key = cloud.supabase_anon_key;
  ctx.organization_id = cloud.organization_id;
  ctx.warehouse_id = cloud.warehouse_id;
  ctx.hub_row_id = cloud.hub_row_id;
  ctx.hub_name = hub_name_for(machine_hostname(), config.hub.hub_id);
  ctx.platform = std::string(platform_name());
  // Validated again on each load; an address that fails leaves api_base empty but does not cost
  // the context.
  if (cloud.api_base) ctx.api_base = base::validate_api_base(*cloud.api_base);
  ctx.printers = config.printers;
  ctx.scales = config.scales;
  return ctx;
}

boost::asio::awaitable<std::optional<CloudContext>> load_cloud_context(base::ConfigStore& config) {
  // The handle stays alive until the context has been built from it.
  auto cfg = co_await config.read();
  co_return cloud_context_of(*cfg);
}

// A machine without a readable name is called "hub", so hub_name_for has a first part.
std::string machine_hostname() { return platform::machine_name().value_or("hub"); }

std::string_view platform_name() { return platform::kHubPlatform; }

std::string hub_name_for(std::string_view machine, std::string_view hub_id) {
  // Machine "shop" with hub id "0123456789ab" gives "shop-01234567"; a shorter id is used whole.
  return fmt::format("{}-{}", machine, platform::first_chars(hub_id, 8));
}

std::string utc_rfc3339_millis(std::chrono::system_clock::time_point t) {
  return base::rfc3339_utc_millis(t);
}

std::string utc_now_rfc3339() { return utc_rfc3339_millis(std::chrono::system_clock::now()); }

}  // namespace hub::cloud
