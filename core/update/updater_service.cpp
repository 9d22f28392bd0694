/*
 * Carries a release from the check through download, waiting and installation, and tells the page
 * of each stage by events and a status record. A flow takes a ticket; run_automatic_update
 * downloads the bundle, stores it in the install slot and hands over to run_countdown or
 * run_full_automatic, which both end in install_pending_update. After a wait the flows compare
 * their ticket with the current one and stop when a newer flow has started. Each in-memory slot
 * has its own mutex, held for short sections without a co_await, while update-state.json is
 * re-read and saved under update_state_lock.
 */
#include "core/update/updater_service.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/update/print_guard.hpp"

namespace hub::update {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

spdlog::logger& lg() { return log::get("update"); }

// 6 passes of 600 s give a print one hour to finish before the automatic run gives up.
constexpr int kPrintWaitPasses = 6;
constexpr auto kPrintWaitPass = 600s;
constexpr int kCountdownSeconds = 60;
// 720 steps of kStep (5 s) are 3600 s, the hour that kUserPostpone announces. Change them
// together, or the resume time on the page no longer matches the real wait.
constexpr int kPostponeSteps = 720;
constexpr int kFullAutoAttempts = 12;
// 60 steps of 5 s are the 300 s of kFullAutoPrintPostpone. With kFullAutoAttempts at 12, the
// retries cover about an hour.
constexpr int kDeferredPauseSteps = 60;
constexpr auto kStep = 5s;
constexpr std::int64_t kUserPostpone = 3600;
constexpr std::int64_t kPrintPostpone = 3600;
constexpr std::int64_t kFullAutoPrintPostpone = 300;

// Writes an empty optional as null, so the key stays in the object and the page sees the same set
// of keys each time.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The other fields keep their defaults: counters at 0, no total, no postpone reason, no resume
// time. Writing such a status therefore also wipes what the previous phase left behind.
PendingInstallInfo fresh_status(std::string version, std::string phase) {
  PendingInstallInfo s;
  s.version = std::move(version);
  s.phase = std::move(phase);
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const PendingInstallInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["phase"] = info.phase;
  j["secondsLeft"] = info.seconds_left;
  j["postponesLeft"] = info.postpones_left;
  j["downloadedBytes"] = info.downloaded_bytes;
  j["totalBytes"] = or_null(info.total_bytes);
  j["postponeReason"] = or_null(info.postpone_reason);
  j["resumeAt"] = or_null(info.resume_at);
  return j;
}

nlohmann::ordered_json to_json(const AvailableUpdateInfo& info) {
  nlohmann::ordered_json j;
  j["available"] = info.available;
  j["currentVersion"] = info.current_version;
  j["version"] = or_null(info.version);
  j["notes"] = or_null(info.notes);
  j["publishedAt"] = or_null(info.published_at);
  return j;
}

// deps_ is declared before started_at_, so the clock is already in place when the start time is
// read from it.
UpdaterService::UpdaterService(UpdaterDeps deps)
    : deps_(std::move(deps)), started_at_(deps_.clock->now()) {
  UpdateState state = load_update_state();
  // An empty available_version compares unequal to the running version and also fails the next
  // test, so nothing is then announced. A recorded release that differs is shown at once, before
  // the first check.
  if (state.available_version == deps_.running_version) {
    std::lock_guard lock(update_state_lock());
    // The first read was made without the lock. Reading again under it keeps a change saved in
    // between from being overwritten with old values.
    UpdateState again = load_update_state();
    again.available_version.reset();
    again.available_notes.reset();
    again.available_published_at.reset();
    (void)save_update_state(again);
  } else if (state.available_version) {
    available_ = AvailableUpdateInfo{.available = true,
                                     .current_version = deps_.running_version,
                                     .version = state.available_version,
                                     .notes = state.available_notes,
                                     .published_at = state.available_published_at};
  }
  settings_ = load_update_settings();
}

// The exchange from false to true succeeds for one caller at a time. The returned turn sets the
// flag back to false when it is destroyed, so it must live as long as the installer works.
std::optional<InstallerTurn> UpdaterService::begin_installer() {
  bool idle = false;
  if (!installer_busy_.compare_exchange_strong(idle, true)) return std::nullopt;
  return InstallerTurn(installer_busy_);
}

// Returns a copy, so the caller can use the settings without holding the lock.
UpdateSettings UpdaterService::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void UpdaterService::set_settings(const UpdateSettings& s) {
  std::lock_guard lock(settings_mu_);
  settings_ = s;
}

std::optional<AvailableUpdateInfo> UpdaterService::available_update() const {
  std::lock_guard lock(available_mu_);
  return available_;
}

void UpdaterService::note_print_completed() {
  std::lock_guard lock(print_mu_);
  last_print_activity_ = clock().now();
}

void UpdaterService::set_last_health(HealthResult h) {
  std::lock_guard lock(health_mu_);
  last_health_ = h;
}

std::optional<HealthResult> UpdaterService::last_health() const {
  std::lock_guard lock(health_mu_);
  return last_health_;
}

// A supplied deps_.printing decides alone. Otherwise the time since the last completed print goes
// to detect_print_activity, with no value when no print has completed since the start.
bool UpdaterService::printing() const {
  if (deps_.printing) return deps_.printing();
  std::optional<rt::Clock::duration> since;
  {
    std::lock_guard lock(print_mu_);
    // The age is taken from the clock's now(), the same source as the stored point, and not from
    // system_now(), so the two can be subtracted.
    if (last_print_activity_) since = clock().now() - *last_print_activity_;
  }
  return detect_print_activity(since, clock().system_now());
}

std::int64_t UpdaterService::unix_now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch())
      .count();
}

void UpdaterService::emit(std::string_view event, const nlohmann::json& payload) const {
  if (deps_.events) deps_.events->emit(event, payload);
}

// The install slot wins over the progress slot, which may still hold the older "downloading"
// status of the same flow. The two mutexes are taken one after the other and not nested, so no
// lock order has to be kept.
std::optional<PendingInstallInfo> UpdaterService::snapshot_pending_install() const {
  {
    std::lock_guard lock(install_mu_);
    if (install_slot_) return install_slot_->status;
  }
  std::lock_guard lock(progress_mu_);
  if (progress_slot_) return progress_slot_->status;
  return std::nullopt;
}

// The comparison is "at most": clearing with ticket 5 removes records of tickets 4 and 5 and
// leaves one of ticket 6 alone.
void UpdaterService::clear_pending_update(std::uint64_t ticket) {
  {
    std::lock_guard lock(install_mu_);
    if (install_slot_ && install_slot_->ticket <= ticket) install_slot_.reset();
  }
  std::lock_guard lock(progress_mu_);
  if (progress_slot_ && progress_slot_->ticket <= ticket) progress_slot_.reset();
}

// While a bundle is held, its status is replaced and the record keeps its own ticket; the ticket
// passed in is stored only with a progress record. One status is thus written, in the slot that
// snapshot_pending_install reads first.
void UpdaterService::set_install_status(std::uint64_t ticket, PendingInstallInfo status) {
  {
    std::lock_guard lock(install_mu_);
    if (install_slot_) {
      install_slot_->status = std::move(status);
      return;
    }
  }
  std::lock_guard lock(progress_mu_);
  progress_slot_ = Progress{.ticket = ticket, .status = std::move(status)};
}

// The callback runs under the slot's mutex, so it must not call a method that locks the slots,
// such as snapshot_pending_install. With both slots empty it isn't called.
void UpdaterService::edit_current_status(const std::function<void(PendingInstallInfo&)>& edit) {
  {
    std::lock_guard lock(install_mu_);
    if (install_slot_) {
      edit(install_slot_->status);
      return;
    }
  }
  std::lock_guard lock(progress_mu_);
  if (progress_slot_) edit(progress_slot_->status);
}

// The progress slot keeps its status, which stays hidden behind this record until the record is
// taken or cleared.
void UpdaterService::store_install_record(std::uint64_t ticket, PendingInstallInfo status,
                                          Release release, std::string bundle) {
  std::lock_guard lock(install_mu_);
  if (install_slot_ && install_slot_->ticket > ticket) return;
  install_slot_ = InstallRecord{.ticket = ticket,
                                .status = std::move(status),
                                .release = std::move(release),
                                .bundle = std::move(bundle)};
}

void UpdaterService::postpone_for_printing(std::uint64_t ticket, const std::string& version) {
  // Clearing comes first: it frees the bundle, and the new status then goes to the progress slot
  // instead of a record that is about to vanish.
  clear_pending_update(ticket);
  PendingInstallInfo s = fresh_status(version, "postponed");
  s.postpone_reason = "print_busy";
  s.seconds_left = kPrintPostpone;
  s.resume_at = unix_now() + kPrintPostpone;
  set_install_status(ticket, std::move(s));
}

bool UpdaterService::holds_bundle() const {
  std::lock_guard lock(install_mu_);
  return install_slot_.has_value();
}

std::optional<UpdaterService::InstallRecord> UpdaterService::take_install_record(
    std::uint64_t ticket) {
  // The ticket check shares the critical section with the take: a newer flow that stores its
  // record in between cannot have it installed by this one.
  std::lock_guard lock(install_mu_);
  if (!is_current(ticket) || !install_slot_ || install_slot_->ticket != ticket) {
    return std::nullopt;
  }
  std::optional<InstallRecord> taken = std::move(install_slot_);
  // Moving from an optional leaves it engaged with a moved-from record. Without the reset,
  // holds_bundle would still answer true and an empty bundle could be taken.
  install_slot_.reset();
  return taken;
}

// Adds the piece to the current status and then reads the sum back for the event. With no status
// to edit, the event reports 0 downloaded bytes.
void UpdaterService::report_download_progress(std::string_view version, std::size_t piece,
                                              std::optional<std::uint64_t> total) {
  edit_current_status([&](PendingInstallInfo& s) {
    s.downloaded_bytes += piece;
    if (total) s.total_bytes = total;
  });
  const auto now = snapshot_pending_install();
  const std::uint64_t downloaded = now ? now->downloaded_bytes : 0;
  nlohmann::json payload;
  payload["version"] = version;
  payload["downloadedBytes"] = downloaded;
  payload["totalBytes"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
  // An unknown or zero total gives a null percent and avoids the division. 50 of 200 bytes give
  // 25.0, and more bytes than announced are capped at 100.0.
  if (total && *total != 0) {
    payload["percent"] =
        std::min(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0, 100.0);
  } else {
    payload["percent"] = nullptr;
  }
  emit("update-progress", payload);
}

// An answer without a release is a success: it stores available = false with the running version.
// A failed check returns early and leaves the last known result as it was.
asio::awaitable<std::expected<std::optional<Release>, std::string>>
UpdaterService::check_for_update() {
  if (!deps_.facility) {
    co_return std::unexpected("更新服务没准备好：" + deps_.facility.error());
  }
  auto facility = *deps_.facility;
  auto answer = co_await facility->check();
  if (!answer) {
    co_return std::unexpected("检查更新失败，请确认网络通畅后重试。（" + answer.error() + "）");
  }
  co_await refresh_rollback_cache();
  // This refers into answer, so it must not be used after answer is moved out at the end.
  const std::optional<Release>& release = *answer;
  std::optional<std::string> published;
  if (release && release->pub_date) published = publication_text(*release->pub_date);
  {
    std::lock_guard lock(available_mu_);
    available_.emplace();
    available_->available = release.has_value();
    available_->current_version = deps_.running_version;
    if (release) {
      available_->version = release->version;
      available_->notes = release->notes;
      available_->published_at = published;
    }
  }
  if (release) {
    record_available_update(release->version, release->notes, published);
  } else {
    record_available_update(std::nullopt, std::nullopt, std::nullopt);
  }
  // Called after the release is recorded, because the tooltip follows that record.
  if (deps_.refresh_tooltip) deps_.refresh_tooltip();
  co_return std::move(*answer);
}

// Each failure ends quietly and keeps the rollback entry cached earlier, so callers need not
// handle one.
asio::awaitable<void> UpdaterService::refresh_rollback_cache() {
  if (!deps_.facility) co_return;
  auto facility = *deps_.facility;
  auto manifest = co_await facility->fetch_manifest();
  if (!manifest) co_return;
  auto entry = rollback_from_manifest(*manifest);
  if (!entry) co_return;
  // Locked only after the manifest has been fetched, so other users of the state file don't wait
  // for the network. Loading under the lock keeps their changes to the other fields.
  std::lock_guard lock(update_state_lock());
  UpdateState state = load_update_state();
  state.cached_rollback_version = entry->version;
  state.cached_rollback_url = entry->url;
  state.cached_rollback_signature = entry->signature;
  (void)save_update_state(state);
}

asio::awaitable<std::expected<std::string, std::string>> UpdaterService::download_update_bundle(
    const Release& release) {
  if (!deps_.facility) co_return std::unexpected(deps_.facility.error());
  auto facility = *deps_.facility;
  // The handler keeps its own copy of the version but only a pointer to the service, which must
  // outlive the download.
  PieceHandler on_piece = [this, version = release.version](std::size_t piece,
                                                            std::optional<std::uint64_t> total) {
    report_download_progress(version, piece, total);
  };
  auto bundle = co_await facility->download(release, std::move(on_piece));
  co_return bundle;
}

// The checks run in a fixed order: ticket, print activity, installer turn, record. Until the
// record is taken the bundle stays in its slot, so a deferral can leave it there for a later
// attempt.
asio::awaitable<InstallEnd> UpdaterService::install_pending_update(std::uint64_t ticket,
                                                                   bool full_automatic_deferral,
                                                                   bool automatic) {
  if (!is_current(ticket)) {
    clear_pending_update(ticket);
    co_return InstallEnd::Superseded;
  }
  if (printing()) {
    lg().info("安装前发现打印活动，本次自动安装取消");
    emit("update-deferred", nlohmann::json{{"reason", "printing"}});
    // The full-automatic run retries with the same bundle, so only the status changes. In the
    // other case postpone_for_printing drops the bundle and leaves a one-hour notice.
    if (full_automatic_deferral) {
      const std::int64_t resume = unix_now() + kFullAutoPrintPostpone;
      edit_current_status([resume](PendingInstallInfo& s) {
        s.phase = "postponed";
        s.seconds_left = kFullAutoPrintPostpone;
        s.postpone_reason = "print_busy";
        s.resume_at = resume;
      });
    } else {
      const auto current = snapshot_pending_install();
      const std::string version = current ? current->version : std::string();
      // No status means there is no version to show as postponed, so only leftovers are cleared.
      if (version.empty()) {
        clear_pending_update(ticket);
      } else {
        postpone_for_printing(ticket, version);
      }
    }
    co_return InstallEnd::Deferred;
  }
  // install_beside replaces every other version folder: a second installer beside this one
  // could leave "current" on a folder it deleted.
  std::optional<InstallerTurn> turn = begin_installer();
  // Taken even when the turn was refused. A record that is missing or belongs to another flow is
  // thus reported as Superseded before Busy is considered.
  std::optional<InstallRecord> record = take_install_record(ticket);
  if (!record) co_return InstallEnd::Superseded;
  if (!turn) {
    lg().warn("已有安装或回滚正在进行，更新 v{} 本次不安装", record->release.version);
    // The bundle goes with the local record. This removes the progress status from the download,
    // which would otherwise show again now that the install slot is empty.
    clear_pending_update(ticket);
    co_return InstallEnd::Busy;
  }
  const std::string version = record->release.version;
  // The install slot is empty by now, so this lands in the progress slot and replaces the
  // "downloading" status there.
  set_install_status(ticket, fresh_status(version, "installing"));

  co_await refresh_rollback_cache();
  // Written before the installer runs, so the state file already names the pending version when
  // the process ends. The failure path below undoes it.
  record_pending_install(version, automatic, record->release.notes, deps_.running_version,
                         clock().system_now());
  auto facility = *deps_.facility;
  // Comes after the refresh above, since the facility finds the previous bundle through
  // update-state.json. A failure is only logged and doesn't stop the update.
  auto previous = co_await facility->download_previous_installer();
  if (!previous) lg().warn("预下载回滚 MSI 失败（回滚时将再试）: {}", previous.error());
  lg().info("开始安装更新 v{}", version);
  std::string bundle = std::move(record->bundle);
  auto done = co_await facility->install(record->release, std::move(bundle));
  if (done) {
    // Must precede the restart: otherwise the turn's destructor would free the flag and another
    // installer could start while the process is ending.
    turn->keep();
    lg().info("更新 v{} 安装完成，重启应用", version);
    if (deps_.restart) deps_.restart();
    co_return InstallEnd::Installed;
  }
  lg().error("安装更新 v{} 失败: {}", version, done.error());
  {
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_update_state();
    // Only this version's pending entry is withdrawn; if the file names another one by now, it
    // stays.
    if (state.pending_version == version) {
      state.pending_version.reset();
      state.pending_from.reset();
      state.pending_since.reset();
      state.boot_attempts = 0;
      state.pending_auto = false;
      (void)save_update_state(state);
    }
  }
  emit("update-install-failed",
       nlohmann::json{{"version", version}, {"error", "安装失败：" + done.error()}});
  clear_pending_update(ticket);
  co_return InstallEnd::Failed;
}

// Sleeping in steps lets a superseded flow stop after at most one step instead of the whole wait.
// On false the slots are already cleared, so the caller just returns.
asio::awaitable<bool> UpdaterService::wait_steps(std::uint64_t ticket, int steps,
                                                 rt::Clock::duration step) {
  for (int i = 0; i < steps; ++i) {
    co_await clock().sleep(step);
    if (!is_current(ticket)) {
      clear_pending_update(ticket);
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> UpdaterService::run_automatic_update(Release release, std::uint64_t ticket,
                                                           bool full_automatic) {
  const std::string version = release.version;
  // Full-automatic runs skip this wait: they download at once and meet print activity at the
  // installation, where the bundle is kept for retries.
  if (!full_automatic) {
    bool clear = false;
    for (int pass = 1; pass <= kPrintWaitPasses && !clear; ++pass) {
      // This flow has written nothing to the slots yet, so there is nothing to clear.
      if (!is_current(ticket)) co_return;
      if (!printing()) {
        clear = true;
        break;
      }
      lg().info("新版本 v{} 已就绪，但最近有打印活动，推迟安装", version);
      emit("update-deferred", nlohmann::json{{"version", version}, {"reason", "printing"}});
      co_await clock().sleep(kPrintWaitPass);
    }
    // Reached after the sixth sleep, which no loop test follows, so ticket and printing are tested
    // once more here.
    if (!clear && (!is_current(ticket) || printing())) {
      lg().info("新版本 v{} 本轮自动安装取消（流程过期或仍在打印）", version);
      co_return;
    }
  }

  PendingInstallInfo downloading = fresh_status(version, "downloading");
  downloading.postpones_left = kPostponesAllowed;
  // Must be in place before the download starts, because progress reports edit an existing status
  // and don't create one.
  set_install_status(ticket, std::move(downloading));
  auto bundle = co_await download_update_bundle(release);
  if (!bundle) {
    lg().error("自动更新下载失败: {}", bundle.error());
    clear_pending_update(ticket);
    co_return;
  }
  // The download may take long; a flow superseded meanwhile must not offer its bundle.
  if (!is_current(ticket)) {
    clear_pending_update(ticket);
    co_return;
  }
  PendingInstallInfo countdown = fresh_status(version, "countdown");
  countdown.seconds_left = kCountdownSeconds;
  countdown.postpones_left = kPostponesAllowed;
  store_install_record(ticket, std::move(countdown), release, std::move(*bundle));

  if (full_automatic) {
    // Both runs take the release by reference. It lives in this coroutine's frame, which stays
    // alive while they are awaited.
    co_await run_full_automatic(release, ticket);
  } else {
    co_await run_countdown(release, ticket);
  }
}

asio::awaitable<void> UpdaterService::run_full_automatic(const Release& release,
                                                         std::uint64_t ticket) {
  edit_current_status([](PendingInstallInfo& s) {
    s.phase = "installing";
    s.seconds_left = 0;
    s.postpones_left = 0;
  });
  for (int attempt = 1; attempt <= kFullAutoAttempts; ++attempt) {
    if (!is_current(ticket)) {
      clear_pending_update(ticket);
      co_return;
    }
    const InstallEnd end = co_await install_pending_update(ticket, true, true);
    // Only a deferral for printing is retried; a failed, busy or superseded installation ends the
    // run.
    if (end != InstallEnd::Deferred) co_return;
    lg().info("全自动更新 v{}：打印忙，第 {} 次推迟 5 分钟后重试", release.version, attempt);
    const bool current = co_await wait_steps(ticket, kDeferredPauseSteps, kStep);
    if (!current) co_return;
  }
  lg().warn("全自动更新 v{}：打印忙重试 12 次仍未空闲，本轮放弃（下次定时检查再试）",
            release.version);
  // Drops the bundle too, so a later run downloads it again.
  clear_pending_update(ticket);
}

// Each round counts down 60 s and then either installs or waits an hour and starts over. With
// three postponements allowed there are at most four rounds, and the last one can't be postponed.
asio::awaitable<void> UpdaterService::run_countdown(const Release& release, std::uint64_t ticket) {
  const std::string& version = release.version;
  int used = 0;
  for (;;) {
    if (!is_current(ticket)) {
      clear_pending_update(ticket);
      co_return;
    }
    const auto left = static_cast<std::uint32_t>(kPostponesAllowed - used);
    emit("update-countdown",
         nlohmann::json{
             {"version", version}, {"secondsLeft", kCountdownSeconds}, {"postponesLeft", left}});
    bool postponed = false;
    for (int s = kCountdownSeconds; s >= 1 && !postponed; --s) {
      edit_current_status([s, left](PendingInstallInfo& st) {
        st.phase = "countdown";
        st.seconds_left = static_cast<std::uint64_t>(s);
        st.postpones_left = left;
      });
      co_await clock().sleep(1s);
      if (!is_current(ticket)) {
        clear_pending_update(ticket);
        co_return;
      }
      // The exchange comes first, so a request is consumed even when none are left. With used at 3
      // the countdown simply goes on.
      if (postpone_requested.exchange(false) && used < kPostponesAllowed) {
        ++used;
        postponed = true;
      }
    }
    // The countdown ran out. If a print is active now, the installation drops the bundle and shows
    // the print-busy notice, and this flow ends.
    if (!postponed) {
      (void)co_await install_pending_update(ticket, false, false);
      co_return;
    }
    lg().info("用户推迟更新 v{}（第 {} 次），1 小时后再提醒", version, used);
    // After the first postponement used is 1, so the page is told that 2 are left.
    const auto now_left = static_cast<std::uint32_t>(kPostponesAllowed - used);
    emit("update-postponed", nlohmann::json{{"version", version}, {"postponesLeft", now_left}});
    const std::int64_t resume = unix_now() + kUserPostpone;
    edit_current_status([now_left, resume](PendingInstallInfo& st) {
      st.phase = "postponed";
      st.seconds_left = kUserPostpone;
      st.postpones_left = now_left;
      st.postpone_reason = "user";
      st.resume_at = resume;
    });
    // The bundle stays in the install slot for this hour, so the next round needs no new download.
    const bool current = co_await wait_steps(ticket, kPostponeSteps, kStep);
    if (!current) co_return;
  }
}

}  // namespace hub::update
