/*
 * Connects the updater service to the running hub. Build settings and facts about this process go
 * into the Linux facility, the caller's callbacks go into the service, and three tasks then work
 * on that one service. The health probes capture the hub by reference, so it must outlive the
 * returned struct and the self-check loop.
 */
#include "app/updater_start.hpp"

#include <unistd.h>

#include "app/build_info.hpp"
#include "core/base/config_file.hpp"
#include "core/rt/task.hpp"

namespace hub::app {

update::HealthEnv health_env_of(Hub& hub) {
  update::HealthEnv env;
  env.try_config = [&hub]() -> std::optional<base::HubConfig> {
    auto guard = hub.config().try_read();
    // No guard means no config this time: the probe reports nullopt. Otherwise the config is
    // copied out, so the result does not depend on the guard.
    if (!guard) return std::nullopt;
    return **guard;
  };
  env.ws_running = [&hub] { return hub.ws_server().status() == ws::WsStatus::Running; };
  return env;
}

UpdaterStart start_updater_service(Hub& hub, rt::Runtime& shell_runtime,
                                   std::shared_ptr<update::UpdateEvents> events,
                                   std::function<void()> restart, bool has_display,
                                   std::function<void()> refresh_tooltip) {
  const BuildInfo& built_in = build_info();
  std::error_code ec;
  update::LinuxUpdaterConfig config;
  config.endpoint = built_in.release_endpoint;
  config.public_key = built_in.update_key;
  config.running_version = built_in.version;
  // With `ec` a failed read gives an empty path instead of an exception.
  config.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  config.data_dir = base::hub_data_dir();
  config.hub_pid = static_cast<long>(::getpid());

  update::UpdaterDeps deps;
  auto client = built_in.release_ca_pem
                    ? platform::http::Client::create_trusting_only(*built_in.release_ca_pem)
                    : platform::http::Client::create();
  deps.facility = update::make_linux_updater(std::move(config), std::move(client),
                                             shell_runtime.blocking_pool());
  deps.events = std::move(events);
  deps.running_version = built_in.version;
  deps.restart = std::move(restart);
  deps.refresh_tooltip = std::move(refresh_tooltip);
  auto service = std::make_shared<update::UpdaterService>(std::move(deps));
  // Set before the tasks are spawned, so they find it from their first step.
  if (!has_display) service->ui_ready = true;

  UpdaterStart started{.service = service, .health = health_env_of(hub)};
  auto ex = shell_runtime.executor();
  rt::spawn(ex, update::watch_print_activity(service, hub.events().subscribe()));
  rt::spawn(ex, update::run_self_check_loop(service, started.health));
  rt::spawn(ex, update::run_periodic_update_check(service, ex));
  return started;
}

}  // namespace hub::app
