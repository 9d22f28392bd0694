/*
 * Fills the one AppContext from release settings, the hub version and literals, and hands out a
 * reference to it. It is built at compile time, so the order of calls does not matter; its csp is
 * the base that page_policy extends for each HTML page.
 */
#include "app/context/app_context.hpp"

#include "app/context/release_settings.hpp"
#include "core/base/version.hpp"

namespace hub::context {

const AppContext& app_context() {
  static constexpr AppContext context{
      .product_name = kProductName,
      .version = base::kHubVersion,
      .identifier = kIdentifier,
      .package_name = "ternvale-lumarok",
      .package_description = "Ternvale Lumarok：仓库本地设备管理应用（ZPL 打印机/电子秤桥接）",
      .window = {.label = "main",
                 .title = kProductName,
                 .width = 900,
                 .height = 700,
                 .min_width = 780,
                 .min_height = 600,
                 .visible = false},
      .csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'",
      .updater = {.endpoint = kReleaseUrl, .pubkey = kUpdatePublicKey, .install_mode = "basicUi"},
      .shell_operation_prefix = "plugin:",
  };
  return context;
}

}  // namespace hub::context
