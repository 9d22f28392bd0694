/*
 * Answers the page's update commands from two sources: the live UpdaterService in UiServices and
 * the stored update state that load_update_state and save_update_state handle. Bodies that need
 * the service return pending_text when there is none; the notice, banner and rollback-info bodies
 * work without it. Those that change the stored state load, edit and save it under
 * update_state_lock. The asynchronous bodies await the updater and pass its error on as a failed
 * reply.
 */
#include "app/commands/update_commands.hpp"

#include "app/commands/ui_bridge.hpp"
#include "core/base/log.hpp"
#include "core/update/manual_update.hpp"
#include "core/update/self_check.hpp"
#include "core/update/update_files.hpp"

namespace hub::commands {

namespace {

spdlog::logger& lg() { return log::get("update"); }

// Writes an absent value as null, so the page still finds the key.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json settings_json(const update::UpdateSettings& s) {
  nlohmann::ordered_json j;
  j["autoUpdate"] = s.autoUpdate;
  j["fullAuto"] = s.fullAuto;
  return j;
}

// Saves first, then sets the switches in force; a failed save still changes them.
void change_settings(update::UpdaterService& service, const update::UpdateSettings& next) {
  (void)update::save_update_settings(next);
  service.set_settings(next);
}

// Passes updater events on to the page's channel. It calls emit_ without testing it, so
// page_update_events builds one just for a non-empty channel.
class PageUpdateEvents final : public update::UpdateEvents {
 public:
  explicit PageUpdateEvents(EmitEvent emit) : emit_(std::move(emit)) {}
  // An event the window can no longer take is dropped.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    (void)emit_(event, payload);
  }

 private:
  EmitEvent emit_;
};

}  // namespace

std::shared_ptr<update::UpdateEvents> page_update_events(EmitEvent emit) {
  if (!emit) return nullptr;
  return std::make_shared<PageUpdateEvents>(std::move(emit));
}

UiReply mark_app_ready(UiServices& s, const std::vector<ArgValue>&) {
  if (!s.updater) return std::unexpected(pending_text("cmd_mark_app_ready"));
  // Raised before the self-check, which is handed the same service and so runs with the flag
  // already set.
  s.updater->ui_ready = true;
  update::run_post_update_self_check(*s.updater, s.updater_health);
  return nlohmann::json();
}

UiReply get_update_status(UiServices& s, const std::vector<ArgValue>&) {
  if (!s.updater) return std::unexpected(pending_text("cmd_get_update_status"));
  auto& service = *s.updater;
  const update::UpdateState state = update::load_update_state();
  nlohmann::ordered_json j;
  j["currentVersion"] = service.running_version();
  j["autoUpdate"] = service.settings().autoUpdate;
  const auto pending = service.snapshot_pending_install();
  j["pendingInstall"] = pending ? update::to_json(*pending) : nlohmann::ordered_json(nullptr);
  const auto available = service.available_update();
  j["availableUpdate"] = available ? update::to_json(*available) : nlohmann::ordered_json(nullptr);
  j["rollback"] = update::to_json(update::rollback_info());
  j["dismissedVersion"] = or_null(state.dismissed_version);
  j["printBusy"] = service.printing();
  if (state.pending_version) {
    // Before the first self-check the page sees the checks as they stand now.
    const auto stored = service.last_health();
    const update::HealthResult health =
        stored ? *stored : update::run_health_checks(service, s.updater_health);
    nlohmann::ordered_json h;
    h["version"] = *state.pending_version;
    h["fromVersion"] = or_null(state.pending_from);
    h["bootAttempts"] = state.boot_attempts;
    h["configOk"] = health.config_ok;
    h["wsOk"] = health.ws_ok;
    h["cloudOk"] = health.cloud_ok;
    j["pendingHealth"] = h;
  } else {
    j["pendingHealth"] = nullptr;
  }
  j["autoUpdatedTo"] = or_null(state.auto_updated_to);
  j["autoUpdatedNotes"] = or_null(state.auto_updated_notes);
  return ordered_value(j);
}

UiReply get_update_settings(UiServices& s, const std::vector<ArgValue>&) {
  if (!s.updater) return std::unexpected(pending_text("cmd_get_update_settings"));
  return ordered_value(settings_json(s.updater->settings()));
}

UiReply set_update_settings(UiServices& s, const std::vector<ArgValue>& args) {
  if (!s.updater) return std::unexpected(pending_text("cmd_set_update_settings"));
  // Starts from the settings in force and changes one switch, so the other survives: with fullAuto
  // on, turning autoUpdate off gives autoUpdate false and fullAuto still true.
  update::UpdateSettings next = s.updater->settings();
  next.autoUpdate = std::get<bool>(args.at(0));
  change_settings(*s.updater, next);
  lg().info("自动更新开关已设置为: {}", next.autoUpdate ? "true" : "false");
  return nlohmann::json();
}

UiReply set_full_auto_update(UiServices& s, const std::vector<ArgValue>& args) {
  if (!s.updater) return std::unexpected(pending_text("cmd_set_full_auto_update"));
  update::UpdateSettings next = s.updater->settings();
  next.fullAuto = std::get<bool>(args.at(0));
  change_settings(*s.updater, next);
  lg().info("全自动更新开关已设置为: {}", next.fullAuto ? "true" : "false");
  return nlohmann::json();
}

UiReply postpone_update(UiServices& s, const std::vector<ArgValue>&) {
  if (!s.updater) return std::unexpected(pending_text("cmd_postpone_update"));
  s.updater->postpone_requested = true;
  return nlohmann::json();
}

UiReply dismiss_update_banner(UiServices&, const std::vector<ArgValue>& args) {
  const std::string version = std::get<std::string>(args.at(0));
  {
    // Held from load to save, so a change made by another holder of the lock cannot be overwritten
    // with old data. The block ends before the log line.
    std::lock_guard lock(update::update_state_lock());
    update::UpdateState state = update::load_update_state();
    state.dismissed_version = version;
    (void)update::save_update_state(state);
  }
  lg().info("用户关掉了 v{} 的更新提示横幅", version);
  return nlohmann::json();
}

UiReply clear_auto_update_notice(UiServices&, const std::vector<ArgValue>&) {
  std::lock_guard lock(update::update_state_lock());
  update::UpdateState state = update::load_update_state();
  // With neither field set there is nothing to clear, and the save is skipped. One of them set is
  // enough to reset both.
  if (!state.auto_updated_to && !state.auto_updated_notes) return nlohmann::json();
  state.auto_updated_to.reset();
  state.auto_updated_notes.reset();
  (void)update::save_update_state(state);
  return nlohmann::json();
}

// A notice meant to be read once: the version is returned and cleared under one lock, so after a
// successful save a stored "1.4.0" comes back from the first call and null from the next.
UiReply get_boot_notice(UiServices&, const std::vector<ArgValue>&) {
  std::lock_guard lock(update::update_state_lock());
  update::UpdateState state = update::load_update_state();
  std::optional<std::string> from = std::move(state.rolled_back_from);
  if (!from) return nlohmann::json();
  // Moving out of an optional leaves it engaged with a moved-from string, so without the reset a
  // leftover value would be saved.
  state.rolled_back_from.reset();
  (void)update::save_update_state(state);
  return nlohmann::json(*from);
}

UiReply get_rollback_info(UiServices&, const std::vector<ArgValue>&) {
  return ordered_value(update::to_json(update::rollback_info()));
}

boost::asio::awaitable<UiReply> check_update(UiServices& s, std::vector<ArgValue>) {
  if (!s.updater) co_return std::unexpected(pending_text("cmd_check_update"));
  // This copy keeps the service alive while the coroutine is suspended.
  auto service = s.updater;
  auto found = co_await service->check_for_update();
  if (!found) co_return std::unexpected(found.error());
  update::AvailableUpdateInfo info;
  // There are two layers: found itself holds a value or the check's error, and the optional inside
  // is empty when the check turned up no update.
  info.available = found->has_value();
  info.current_version = service->running_version();
  if (*found) {
    info.version = (*found)->version;
    info.notes = (*found)->notes;
    // The date comes from the service's own record. If that is empty by now, value_or(info) yields
    // info's published_at, which is still at its default.
    info.published_at = service->available_update().value_or(info).published_at;
  }
  co_return ordered_value(update::to_json(info));
}

// Three outcomes: an error becomes a failed reply, a value inside the optional goes to the page as
// a success, and an empty optional gives null.
boost::asio::awaitable<UiReply> download_and_install_update(UiServices& s, std::vector<ArgValue>) {
  if (!s.updater) co_return std::unexpected(pending_text("cmd_download_and_install_update"));
  auto ended = co_await update::download_and_install_now(s.updater);
  if (!ended) co_return std::unexpected(ended.error());
  // Installed: the process is ending; whatever reaches the page meanwhile is null.
  co_return *ended ? nlohmann::json(**ended) : nlohmann::json();
}

boost::asio::awaitable<UiReply> do_rollback(UiServices& s, std::vector<ArgValue>) {
  if (!s.updater) co_return std::unexpected(pending_text("cmd_do_rollback"));
  // Success carries no value; a rollback that fails reaches the page as the updater's error.
  auto done = co_await update::do_manual_rollback(s.updater);
  if (!done) co_return std::unexpected(done.error());
  co_return nlohmann::json();
}

}  // namespace hub::commands
