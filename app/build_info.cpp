/*
 * Builds the one BuildInfo record on first use from the hub version and the app context; later
 * context changes go unseen.
 */
#include "app/build_info.hpp"

#include "app/context/app_context.hpp"
#include "core/base/version.hpp"

namespace hub::app {

const BuildInfo& build_info() {
  static const BuildInfo info{
      .version = std::string(base::kHubVersion),
      .release_endpoint = std::string(context::app_context().updater.endpoint),
      .update_key = std::string(context::app_context().updater.pubkey),
      .release_ca_pem = std::nullopt,
  };
  return info;
}

}  // namespace hub::app
