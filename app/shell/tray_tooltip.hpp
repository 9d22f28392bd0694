#pragma once
// The tray icon's tooltip names a newer release once one is recorded in update-state.json.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/update/update_files.hpp"

namespace hub::shell {

// What the tooltip is set on (Ayatana: the indicator's title).
class TrayTitle {
 public:
  virtual ~TrayTitle() = default;
  virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
};

std::string tray_update_tooltip(const update::UpdateState& state);

// Applies the tooltip to `tray` and keeps it for later refreshes, dropping one held before.
void set_tray_update_tooltip(std::shared_ptr<TrayTitle> tray);
// Applies the tooltip from the file as it is now; nothing before a tray was handed over.
void refresh_tray_update_tooltip();

}  // namespace hub::shell
