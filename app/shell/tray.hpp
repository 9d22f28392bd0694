#pragma once
// The tray's decisions that need no display: what a click on the icon does to the window, and
// the icon's private file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hub::shell {

enum class TrayToggle {
  Restore,  // unminimize, show, focus
  Hide,
  ShowFocus,
};

// The window's answer to a click on the tray icon. A query that failed is empty: a failed
// "minimized?" counts as no, a failed "visible?" as hidden.
TrayToggle tray_toggle(std::optional<bool> minimized, std::optional<bool> visible);

// Writes `png` to dir/<name>.png (dir made 0700, the file 0600) unless it already holds these
// bytes; returns the file's path.
std::expected<std::filesystem::path, std::string> write_tray_icon(const std::filesystem::path& dir,
                                                                  std::string_view name,
                                                                  std::string_view png);

}  // namespace hub::shell
