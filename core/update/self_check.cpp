/*
 * Decides whether a freshly installed version works, and looks for newer releases at intervals.
 * One loop repeats the health checks until the service's health_done flag is set; a passing result
 * confirms the pending version in the saved update state, which ends the start counting. Another
 * loop checks for updates, announces what it finds and, if the settings allow, spawns the
 * automatic run. A third coroutine passes completed print jobs on to the service. The loops hold
 * the service by shared pointer, so it lives as long as they do.
 */
#include "core/update/self_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/base/log_format.hpp"
#include "core/base/loop_pass.hpp"
#include "core/base/rfc3339.hpp"
#include "core/cloud/cloud_markers.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/task.hpp"
#include "core/update/print_guard.hpp"

namespace hub::update {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

spdlog::logger& lg() { return log::get("update"); }

// Only this many lines at the end of the log are searched for cloud activity; older activity does
// not count.
constexpr std::size_t kCloudLogTailLines = 300;
constexpr std::chrono::seconds kCloudLineWindow{601};

const char* ok_text(bool ok) { return ok ? "OK" : "未通过"; }

// All five parts are needed before cloud activity can be demanded; with one missing, the cloud
// check passes without looking at the log.
bool cloud_link_expected(const base::HubConfig& c) {
  return c.cloud.enabled && !c.cloud.supabase_url.empty() && !c.cloud.supabase_anon_key.empty() &&
         !c.cloud.organization_id.empty() && c.hub.token_hash.has_value();
}

bool state_file_sound() {
  std::error_code ec;
  // No file is a sound state, but only if the lookup itself worked: exists also returns false on
  // an error, and ec tells the two apart.
  if (!std::filesystem::exists(update_state_path(), ec)) return !ec;
  auto text = platform::read_file(update_state_path());
  return text && parse_update_state(*text).has_value();
}

// Takes the service and release by value, so the coroutine's frame owns them after the check that
// spawned it has ended.
asio::awaitable<void> automatic_run(std::shared_ptr<UpdaterService> service, Release release,
                                    std::uint64_t ticket, bool full_automatic) {
  co_await service->run_automatic_update(std::move(release), ticket, full_automatic);
}

}  // namespace

bool cloud_lines_show_activity(std::span<const std::string> tail,
                               std::optional<std::chrono::local_seconds> since,
                               std::chrono::local_seconds now) {
  for (const std::string& line : tail) {
    const auto message = log::log_line_message(line);
    if (!message || std::none_of(cloud::kCloudActivityLines.begin(),
                                 cloud::kCloudActivityLines.end(), [&](std::string_view pattern) {
                                   return log::message_fits_pattern(*message, pattern);
                                 })) {
      continue;
    }
    const auto at = log_line_time(line);
    // A line without a readable time, or stamped later than now, proves nothing.
    if (!at || *at > now) continue;
    if (since ? *at >= *since : now - *at < kCloudLineWindow) return true;
  }
  return false;
}

HealthResult run_health_checks(UpdaterService& service, const HealthEnv& env) {
  HealthResult r;
  // An empty result, for instance while the configuration's lock is taken, fails this check for
  // the pass; a later pass can succeed.
  const bool config_free = env.try_config && env.try_config().has_value();
  if (config_free) {
    r.config_ok = platform::read_file(base::config_file_path()).has_value() && state_file_sound();
  }
  r.ws_ok = env.ws_running && env.ws_running();

  const std::optional<base::HubConfig> config =
      env.try_config ? env.try_config() : std::optional<base::HubConfig>();
  // A hub that is not set up for the cloud never logs activity, so demanding it would keep the
  // version from being confirmed.
  if (!config || !cloud_link_expected(*config)) {
    r.cloud_ok = true;
    return r;
  }
  auto tail =
      env.log_tail ? env.log_tail(kCloudLogTailLines) : log::read_log_tail(kCloudLogTailLines);
  if (!tail) return r;
  std::optional<std::chrono::local_seconds> since;
  // Activity from before the update must not vouch for the new version. If the time is absent or
  // cannot be parsed, the 601 s window applies.
  if (auto pending = load_update_state().pending_since) {
    if (auto t = base::parse_rfc3339(*pending)) {
      since = local_time_of(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->instant));
    }
  }
  r.cloud_ok = cloud_lines_show_activity(*tail, since, local_time_of(service.clock().system_now()));
  return r;
}

void run_post_update_self_check(UpdaterService& service, const HealthEnv& env) {
  if (!service.ui_ready.load()) return;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(service.clock().now() -
                                                                    service.started_at());
  if (age < kSelfCheckMinAge) return;
  const UpdateState state = load_update_state();
  // Nothing is pending, or a different version is, so this process has nothing to confirm and the
  // loop can end.
  if (state.pending_version != service.running_version()) {
    service.health_done = true;
    return;
  }
  const HealthResult h = run_health_checks(service, env);
  // Stored on failure too, so the service holds the latest result.
  service.set_last_health(h);
  lg().info("升级后自检（v{}）：配置 {} / 本地服务 {} / 云端 {}", service.running_version(),
            ok_text(h.config_ok), ok_text(h.ws_ok), ok_text(h.cloud_ok));
  // The version stays pending: the next pass tries again, and if the process ends first, the next
  // start is counted.
  if (!h.config_ok || !h.ws_ok || !h.cloud_ok) return;
  auto [from, confirmed] = confirm_pending_version(service.running_version());
  if (!confirmed) return;
  lg().info("升级后自检通过：配置 OK / 本地服务 OK / 云端 OK（v{} → v{}）", from.value_or("未知"),
            service.running_version());
  lg().info("新版本 v{} 健康确认通过，已记为稳定版本", service.running_version());
  service.health_done = true;
}

namespace {

constexpr base::LoopStep kSelfCheckStep{"update", "update_self_check"};
constexpr base::LoopStep kCheckStep{"update", "update_check"};

// Wraps the plain function as a coroutine for run_loop_pass. The references stay valid because the
// loop awaits the pass while its own frame holds both objects.
asio::awaitable<void> self_check_pass(UpdaterService& service, const HealthEnv& env) {
  run_post_update_self_check(service, env);
  co_return;
}

asio::awaitable<void> update_check_pass(std::shared_ptr<UpdaterService> service,
                                        asio::any_io_executor runs) {
  // Read before the wait, so a setting changed during the check takes effect at the next one.
  const UpdateSettings settings = service->settings();
  auto found = co_await service->check_for_update();
  if (!found) {
    lg().warn("定时检查更新失败: {}", found.error());
  } else if (!*found) {
    lg().debug("定时检查更新：已是最新版本");
  } else {
    Release release = std::move(**found);
    nlohmann::json payload;
    payload["version"] = release.version;
    payload["notes"] = release.notes ? nlohmann::json(*release.notes) : nlohmann::json(nullptr);
    // Sent whether or not automatic updates are on, and built before the release is moved away
    // below.
    service->emit("update-available", payload);
    if (settings.autoUpdate) {
      const std::uint64_t ticket = service->take_ticket();
      // Spawned, not awaited, so a long update run does not delay the next periodic check.
      rt::spawn(runs, automatic_run(service, std::move(release), ticket, settings.fullAuto));
    } else {
      lg().info("发现新版本 v{}，自动更新已关闭，等用户手动更新", release.version);
    }
  }
}

}  // namespace

asio::awaitable<void> run_self_check_loop(std::shared_ptr<UpdaterService> service, HealthEnv env) {
  for (;;) {
    co_await service->clock().sleep(kSelfCheckInterval);
    // Looked at after the sleep, so the loop ends at the first wake after the flag is set.
    if (service->health_done.load()) co_return;
    (void)co_await base::run_loop_pass(kSelfCheckStep, self_check_pass(*service, env));
  }
}

asio::awaitable<void> watch_print_activity(std::shared_ptr<UpdaterService> service,
                                           rt::Receiver<ws::HubEvent> events) {
  for (;;) {
    auto got = co_await events.recv();
    if (got) {
      if (got->name() == "print.job_completed") service->note_print_completed();
      continue;
    }
    // Only a closed channel ends the watcher; after any other receive error it goes on with the
    // next event.
    if (std::holds_alternative<rt::Closed>(got.error())) co_return;
  }
}

asio::awaitable<void> run_periodic_update_check(std::shared_ptr<UpdaterService> service,
                                                asio::any_io_executor runs) {
  co_await service->clock().sleep(kFirstCheckDelay);
  for (;;) {
    (void)co_await base::run_loop_pass(kCheckStep, update_check_pass(service, runs));
    // The period starts when the pass has ended, so checks in this loop never overlap, and a
    // failed check also waits the full period.
    co_await service->clock().sleep(kCheckPeriod);
  }
}

}  // namespace hub::update
