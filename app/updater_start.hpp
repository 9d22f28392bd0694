#pragma once
// Builds the updater service from the built-in updater settings and starts its three tasks on
// the shell's runtime.
#include <functional>
#include <memory>

#include "app/hub.hpp"
#include "core/update/self_check.hpp"
#include "core/update/updater_service.hpp"

namespace hub::app {

struct UpdaterStart {
  std::shared_ptr<update::UpdaterService> service;
  update::HealthEnv health;
};

// `restart` ends the process with exit 0 once an installation has been handed to the helper.
// Without a display there is no page to report ready: it counts as ready at once.
// `refresh_tooltip` follows every recorded or cleared release.
UpdaterStart start_updater_service(Hub& hub, rt::Runtime& shell_runtime,
                                   std::shared_ptr<update::UpdateEvents> events,
                                   std::function<void()> restart, bool has_display,
                                   std::function<void()> refresh_tooltip = {});

// What the self-check reads of the running hub.
update::HealthEnv health_env_of(Hub& hub);

}  // namespace hub::app
