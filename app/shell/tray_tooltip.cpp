/*
 * Turns the recorded update state into tooltip text and sets it on the one tray title held for the
 * process. A refresh rereads the state and updates the held title, if there is one.
 */
#include "app/shell/tray_tooltip.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/context/identity.hpp"
#include "core/base/log.hpp"

namespace hub::shell {

namespace {

// The window's own product name, so the tray never names another.
constexpr std::string_view kProduct =
    context::kProductName.empty() ? context::kFallbackProductName : context::kProductName;

spdlog::logger& lg() { return log::get("ternvale_lumarok"); }

std::mutex& slot_mu() {
  static std::mutex mu;
  return mu;
}
// Read or replaced only with slot_mu() held.
std::shared_ptr<TrayTitle>& slot() {
  static std::shared_ptr<TrayTitle> held;
  return held;
}

}  // namespace

std::string tray_update_tooltip(const update::UpdateState& state) {
  if (!state.available_version) return std::string(kProduct);
  return fmt::format("{}（有新版本 {} 可用）", kProduct, *state.available_version);
}

void set_tray_update_tooltip(std::shared_ptr<TrayTitle> tray) {
  const std::string text = tray_update_tooltip(update::load_update_state());
  if (tray) {
    if (auto set = tray->set_title(text); !set) {
      lg().warn("设置托盘提示失败（不影响更新功能）: {}", set.error());
    }
  }
  // Null is stored too: it lets go of the old title, and later refreshes do nothing.
  std::lock_guard lock(slot_mu());
  slot() = std::move(tray);
}

void refresh_tray_update_tooltip() {
  const std::string text = tray_update_tooltip(update::load_update_state());
  // Held through set_title, so the title can't be swapped meanwhile; a set_title that called back
  // into here would deadlock.
  std::lock_guard lock(slot_mu());
  if (!slot()) return;
  if (auto set = slot()->set_title(text); !set) {
    lg().warn("刷新托盘提示失败（不影响更新功能）: {}", set.error());
  }
}

}  // namespace hub::shell
