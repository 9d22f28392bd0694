#pragma once
// The updater service's background tasks: the print-activity watcher, the post-update
// self-check that confirms a freshly installed version, and the periodic update check (30 s
// after start, then 12 h after the end of each check).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/rt/broadcast.hpp"
#include "core/update/updater_service.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckPeriod{43'200};
inline constexpr std::chrono::seconds kSelfCheckInterval{5};
inline constexpr std::chrono::seconds kSelfCheckMinAge{45};

struct HealthEnv {
  // A copy of the configuration when its read lock can be had at once; none otherwise.
  std::function<std::optional<base::HubConfig>()> try_config;
  std::function<bool()> ws_running;
  // The last lines of hub.log; default log::read_log_tail.
  std::function<std::expected<std::vector<std::string>, std::string>(std::size_t)> log_tail;
};

// A line saying the cloud link worked, stamped no later than `now` and not before `since`
// (without one: less than 601 s ago).
bool cloud_lines_show_activity(std::span<const std::string> tail,
                               std::optional<std::chrono::local_seconds> since,
                               std::chrono::local_seconds now);

HealthResult run_health_checks(UpdaterService& service, const HealthEnv& env);
// One pass: nothing before the page is ready and the service 45 s old; confirms the pending
// version when all three checks pass.
void run_post_update_self_check(UpdaterService& service, const HealthEnv& env);

boost::asio::awaitable<void> run_self_check_loop(std::shared_ptr<UpdaterService> service,
                                                 HealthEnv env);
boost::asio::awaitable<void> watch_print_activity(std::shared_ptr<UpdaterService> service,
                                                  rt::Receiver<ws::HubEvent> events);
// Automatic runs are spawned on `runs`.
boost::asio::awaitable<void> run_periodic_update_check(std::shared_ptr<UpdaterService> service,
                                                       boost::asio::any_io_executor runs);

}  // namespace hub::update
