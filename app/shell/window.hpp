#pragma once
// The window "main" on the embedded page (WebKitGTK), the bridge from the page to the UI
// commands, and the tray (Ayatana).
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/commands/ui_call.hpp"
#include "app/context/assets.hpp"
#include "app/shell/shell.hpp"

namespace hub::shell {

struct DesktopOptions {
  // What hub://app serves.
  std::span<const context::AssetEntry> assets{context::kAssetTable, context::kAssetCount};
  // The page's storage (language, theme) and the tray icon's file live here.
  std::filesystem::path data_dir;
  std::string start_path = "/index.html";
};

// The built window, for the tests that drive its page.
class GtkDesktopHandle : public Desktop {
 public:
  virtual GtkWindow* window() = 0;
  virtual WebKitWebView* view() = 0;
};

// Builds the hidden window with its page loaded and the tray; `shell` and `services` outlive
// it. Only one per process: the app scheme is registered once.
std::unique_ptr<GtkDesktopHandle> build_desktop(Shell& shell, commands::UiServices& services,
                                                DesktopOptions options);

}  // namespace hub::shell
