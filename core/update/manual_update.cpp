/*
 * Runs the two update actions a user starts by hand as coroutines over a shared UpdaterService.
 * The rollback checks for printing and a recorded address, claims the installer turn, fetches the
 * previous installer if it is not cached, starts it and requests the restart. The update flow
 * takes a ticket, checks, downloads, stores a record and installs, testing for printing before and
 * after the download. Failures come back as texts in the expected's error, while putting off or
 * giving way counts as a normal answer.
 */
#include "core/update/manual_update.hpp"

#include "core/base/log.hpp"
#include "core/update/rollback.hpp"

namespace hub::update {

namespace asio = boost::asio;

namespace {

spdlog::logger& lg() { return log::get("update"); }

}  // namespace

nlohmann::ordered_json to_json(const RollbackInfo& info) {
  nlohmann::ordered_json j;
  j["available"] = info.available;
  // An absent value becomes JSON null, so both keys are present in each answer.
  j["version"] = info.version ? nlohmann::ordered_json(*info.version) : nullptr;
  j["reason"] = info.reason ? nlohmann::ordered_json(*info.reason) : nullptr;
  return j;
}

RollbackInfo rollback_info() {
  const UpdateState state = load_update_state();
  // The recorded address alone decides availability; the version may still be empty when available
  // is true.
  if (!state.cached_rollback_url) {
    return {.available = false,
            .version = std::nullopt,
            .reason = "还没有上一版本的信息（联网检查一次更新后即可用）"};
  }
  return {.available = true, .version = state.cached_rollback_version, .reason = std::nullopt};
}

asio::awaitable<std::expected<void, std::string>> do_manual_rollback(
    std::shared_ptr<UpdaterService> service) {
  if (service->printing()) {
    co_return std::unexpected(std::string("刚有打印任务，怕打断出纸，请等 2 分钟后再回滚。"));
  }
  const RollbackInfo info = rollback_info();
  if (!info.available) co_return std::unexpected(info.reason.value_or(""));
  // The turn is claimed before the ticket is taken, so a rollback refused as busy does not
  // supersede a running flow.
  std::optional<InstallerTurn> turn = service->begin_installer();
  if (!turn) co_return std::unexpected(std::string(kInstallerBusyText));
  (void)service->take_ticket();
  if (!service->facility()) co_return std::unexpected(service->facility().error());
  auto facility = *service->facility();
  // A recorded address does not mean the installer is on disk. The rollback cache is refreshed
  // before the download, and a failed download ends the rollback before anything is started.
  if (!rollback_installer_cached(load_update_state())) {
    co_await service->refresh_rollback_cache();
    auto saved = co_await facility->download_previous_installer();
    if (!saved) co_return std::unexpected(saved.error());
  }
  auto started = co_await facility->start_rollback();
  if (!started) co_return std::unexpected(started.error());
  // Reached only after start_rollback succeeded; the error exits above destroy the turn without
  // this call.
  turn->keep();
  lg().info("回滚已启动，退出当前进程完成回滚");
  service->request_restart();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> download_and_install_now(
    std::shared_ptr<UpdaterService> service) {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  // Asked before the ticket, so the running installer's flow is not superseded either.
  if (service->installer_running()) co_return std::unexpected(std::string(kInstallerBusyText));
  const std::uint64_t ticket = service->take_ticket();
  auto found = co_await service->check_for_update();
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(std::string("现在已经是最新版本了"));
  const Release release = std::move(**found);
  if (service->printing()) {
    service->postpone_for_printing(ticket, release.version);
    co_return Answer(std::string("deferred"));
  }
  PendingInstallInfo downloading;
  downloading.version = release.version;
  downloading.phase = "downloading";
  service->set_install_status(ticket, downloading);
  auto bundle = co_await service->download_update_bundle(release);
  if (!bundle) {
    service->clear_pending_update(ticket);
    co_return std::unexpected("下载更新失败，请检查网络后重试。（" + bundle.error() + "）");
  }
  // Another flow may have taken a newer ticket while this coroutine was suspended in the download,
  // so the bundle is dropped here instead of being installed.
  if (!service->is_current(ticket)) {
    service->clear_pending_update(ticket);
    co_return Answer(std::string("superseded"));
  }
  // Asked again because a print job can begin during the download; the first answer is stale by
  // now.
  if (service->printing()) {
    service->postpone_for_printing(ticket, release.version);
    co_return Answer(std::string("deferred"));
  }
  PendingInstallInfo installing;
  installing.version = release.version;
  installing.phase = "installing";
  // Must precede install_pending_update, which is handed only the ticket and two flags, not the
  // release or the bundle. The bundle is moved from and unusable here afterwards.
  service->store_install_record(ticket, installing, release, std::move(*bundle));
  const InstallEnd end = co_await service->install_pending_update(ticket, false, false);
  switch (end) {
    case InstallEnd::Superseded:
      co_return Answer(std::string("superseded"));
    case InstallEnd::Deferred:
      co_return Answer(std::string("deferred"));
    case InstallEnd::Failed:
      co_return std::unexpected(std::string("安装没有完成，详情请看下方提示或运行日志。"));
    case InstallEnd::Busy:
      co_return std::unexpected(std::string(kInstallerBusyText));
    case InstallEnd::Installed:
      break;
  }
  co_return Answer(std::nullopt);
}

}  // namespace hub::update
