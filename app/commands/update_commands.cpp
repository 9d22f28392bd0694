#include "app/commands/update_commands.hpp"

#include "app/commands/ui_bridge.hpp"
#include "core/update/self_check.hpp"

namespace hub::commands {

UiReply mark_app_ready(UiServices& s, const std::vector<ArgValue>&) {
  if (!s.updater) return std::unexpected(pending_text("cmd_mark_app_ready"));
  s.updater->ui_ready = true;
  update::run_post_update_self_check(*s.updater, s.updater_health);
  return nlohmann::json();
}

}  // namespace hub::commands
