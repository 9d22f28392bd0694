#pragma once
// The values fixed when the program is built: identity, the window, the page's policy, the
// updater's settings and what the page may call.
#include <string_view>

#include "app/context/identity.hpp"

namespace hub::context {

struct WindowRecord {
  std::string_view label;
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool visible;
};

struct UpdaterSettings {
  std::string_view endpoint;
  std::string_view pubkey;  // base64 of the minisign public key file; empty: no updates
  std::string_view install_mode;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view package_description;
  WindowRecord window;
  std::string_view csp;
  UpdaterSettings updater;
  // Page calls with this prefix are the shell's own operations: refused (see route_ui_call).
  std::string_view shell_operation_prefix;
};

const AppContext& app_context();

}  // namespace hub::context
