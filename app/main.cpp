// ternvale-hub: the station hub process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <variant>

#include "app/allocator_tuning.hpp"
#include "app/commands/update_commands.hpp"
#include "app/context/identity.hpp"
#include "app/shell/autostart.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray_tooltip.hpp"
#include "app/shell/window.hpp"
#include "app/startup.hpp"
#include "app/update_bookkeeping.hpp"
#include "app/updater_start.hpp"
#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/rt/runtime.hpp"

namespace {

spdlog::logger& lg() { return hub::log::get("ternvale_lumarok"); }

// The lock is taken before the configuration is read, so a second launch never saves
// config.toml nor starts a service thread: it wakes the first instance and ends with 0.
void claim_instance_or_exit(std::optional<hub::shell::InstanceGuard>& instance) {
  auto claim = hub::shell::claim_single_instance(hub::base::hub_data_dir());
  if (!claim) {
    lg().warn("单实例检查失败，继续启动: {}", claim.error());
    return;
  }
  if (std::holds_alternative<hub::shell::AlreadyRunning>(*claim)) std::exit(0);
  instance.emplace(std::move(std::get<hub::shell::InstanceGuard>(*claim)));
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace

int main(int argc, char** argv) {
  hub::app::tune_allocator();
  // Writes to a closed pipe or socket must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A stop asked for during start-up waits until the shell's loop can take it, instead of
  // killing the process half started; every thread started from here on keeps them blocked.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::optional<hub::shell::InstanceGuard> instance;
  // Only the one instance counts its start; a rollback ends the process before config.toml.
  auto services = hub::app::start_services([&] {
    claim_instance_or_exit(instance);
    hub::app::run_update_bookkeeping();
  });
  const bool first_run = !services->config().read_blocking()->hub.setup_done;

  hub::shell::Shell shell(
      {.minimized = hub::shell::has_minimized_flag(argc, argv), .first_run = first_run});
  if (instance) shell.watch_second_instance(*instance);
  // The shell's handlers are in place: a stop that came meanwhile is taken by its loop now.
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  // Rewritten at every start, so an entry the user hid comes back; a failure is not reported.
  if (auto exe = own_executable(); !exe.empty()) {
    (void)hub::shell::enable_autostart(hub::context::kIdentifier, hub::context::kProductName, exe);
  }

  // The shell's own runtime: asynchronous UI commands (and later the updater's tasks).
  std::optional<hub::rt::Runtime> shell_runtime;
  hub::app::spawning_threads([&] { shell_runtime.emplace(2, 4); });
  hub::app::Hub& hub = *services;
  hub::commands::UiServices ui{
      .config = hub.config(),
      .ws_status = [&hub] { return hub.ws_server().status(); },
      .bundle_requests = [&hub] { return hub.diag().bundle_requests(); },
      .diag_link = [&hub] { return hub::diag::DiagLink{hub.diag()}; },
      .async_executor = shell_runtime->executor(),
      .blocking_pool = shell_runtime->blocking_pool(),
      .report_panic = [](std::string_view what,
                         std::string_view where) { hub::app::log_panic(what, where); },
      .print_env = [&hub] { return hub.print_task_env(); },
      .scales = &hub.scales(),
      .cratescope = hub.cratescope(),
      .recorder_env = hub.recorder_env(),
  };
  // The window comes first: its event channel carries the updater's events to the page. No
  // command runs before the loop does, so the updater can still be handed in below.
  if (shell.has_display()) {
    shell.set_desktop(
        hub::shell::build_desktop(shell, ui, {.data_dir = hub::base::hub_data_dir()}));
  }
  // An installation handed to the helper ends the process with 0; the helper starts the new one.
  auto updater = hub::app::start_updater_service(
      hub, *shell_runtime, hub::commands::page_update_events(ui.emit_event),
      [&shell] { hub::shell::invoke_on_main([&shell] { shell.quit(); }); }, shell.has_display(),
      &hub::shell::refresh_tray_update_tooltip);
  ui.updater = updater.service;
  ui.updater_health = updater.health;

  const int code = shell.run();
  lg().info("正在退出");
  shell_runtime->stop();
  services.reset();
  return code;
}
