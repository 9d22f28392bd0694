#pragma once
// The updater's one in-memory object and its flows: the progress record and the install slot,
// the update check, the automatic run (print wait, download, countdown or full-automatic
// attempts) and the installation. Every flow holds a ticket of `generation`; slot contents
// carry the ticket of the flow that wrote them, so a superseded flow never clears or takes a
// newer flow's record.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/rt/clock.hpp"
#include "core/update/update_files.hpp"
#include "core/update/updater_facility.hpp"

namespace hub::update {

struct PendingInstallInfo {
  std::string version;
  std::string phase;
  std::uint64_t seconds_left = 0;
  std::uint32_t postpones_left = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> postpone_reason;
  std::optional<std::int64_t> resume_at;
  friend bool operator==(const PendingInstallInfo&, const PendingInstallInfo&) = default;
};

struct AvailableUpdateInfo {
  bool available = false;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  friend bool operator==(const AvailableUpdateInfo&, const AvailableUpdateInfo&) = default;
};

// The page's forms, keys in their fixed order.
nlohmann::ordered_json to_json(const PendingInstallInfo& info);
nlohmann::ordered_json to_json(const AvailableUpdateInfo& info);

// Events to the page; a payload's keys go out sorted. Dropped when they cannot be sent.
class UpdateEvents {
 public:
  virtual ~UpdateEvents() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

struct HealthResult {
  bool config_ok = false;
  bool ws_ok = false;
  bool cloud_ok = false;
  friend bool operator==(const HealthResult&, const HealthResult&) = default;
};

inline constexpr int kPostponesAllowed = 3;

struct UpdaterDeps {
  // The facility, or why none could be built.
  std::expected<std::shared_ptr<UpdaterFacility>, std::string> facility =
      std::unexpected(std::string("not configured"));
  std::shared_ptr<UpdateEvents> events;
  rt::Clock* clock = &rt::system_clock();
  std::string running_version;
  // Print activity; default detect_print_activity over last_print_activity and hub.log.
  std::function<bool()> printing;
  // Ends the process for the helper to start the new version (exit 0).
  std::function<void()> restart;
  // The tray tooltip follows the recorded release.
  std::function<void()> refresh_tooltip;
};

// Busy: another installer (an installation or a rollback) is under way.
enum class InstallEnd { Deferred, Superseded, Failed, Installed, Busy };

// What the page is told when it asks for an installer while one runs.
inline constexpr std::string_view kInstallerBusyText =
    "已有一个安装或回滚正在进行，请等它结束后再试。";

// The right to run the installer: one holder at a time. Given back when dropped, unless kept
// because the installer succeeded and the process is ending.
class InstallerTurn {
 public:
  explicit InstallerTurn(std::atomic<bool>& busy) : busy_(&busy) {}
  InstallerTurn(InstallerTurn&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
  InstallerTurn& operator=(InstallerTurn&&) = delete;
  ~InstallerTurn() {
    if (busy_ != nullptr) busy_->store(false);
  }
  // The helper now owns the install root: no other installer until the process ends.
  void keep() { busy_ = nullptr; }

 private:
  std::atomic<bool>* busy_;
};

class UpdaterService {
 public:
  // Reads update-settings.json and clears a recorded release that is now running.
  explicit UpdaterService(UpdaterDeps deps);

  const std::string& running_version() const { return deps_.running_version; }
  // The facility, or why there is none.
  const std::expected<std::shared_ptr<UpdaterFacility>, std::string>& facility() const {
    return deps_.facility;
  }
  // Ends the process with exit 0 (the helper starts the version it switched to).
  void request_restart() const {
    if (deps_.restart) deps_.restart();
  }
  rt::Clock& clock() const { return *deps_.clock; }
  rt::Clock::time_point started_at() const { return started_at_; }

  UpdateSettings settings() const;
  void set_settings(const UpdateSettings& s);
  std::optional<AvailableUpdateInfo> available_update() const;

  // None while another installer runs.
  std::optional<InstallerTurn> begin_installer();
  bool installer_running() const { return installer_busy_.load(); }

  // A new ticket for a flow that starts now.
  std::uint64_t take_ticket() { return ++generation_; }
  bool is_current(std::uint64_t ticket) const { return generation_.load() == ticket; }

  std::atomic<bool> ui_ready{false};
  std::atomic<bool> health_done{false};
  std::atomic<bool> postpone_requested{false};
  void note_print_completed();
  void set_last_health(HealthResult h);
  std::optional<HealthResult> last_health() const;
  bool printing() const;

  // The progress record of the install record, else that of the progress slot.
  std::optional<PendingInstallInfo> snapshot_pending_install() const;
  // Empties both slots of what `ticket` or an older flow wrote.
  void clear_pending_update(std::uint64_t ticket);
  void set_install_status(std::uint64_t ticket, PendingInstallInfo status);
  void edit_current_status(const std::function<void(PendingInstallInfo&)>& edit);
  // Stores the downloaded release unless a newer flow's record is held.
  void store_install_record(std::uint64_t ticket, PendingInstallInfo status, Release release,
                            std::string bundle);
  bool holds_bundle() const;
  // Drops what `ticket` stored and records the print-busy postponement (1 h) of `version`.
  void postpone_for_printing(std::uint64_t ticket, const std::string& version);
  void report_download_progress(std::string_view version, std::size_t piece,
                                std::optional<std::uint64_t> total);

  // Unix seconds of the clock's wall time.
  std::int64_t unix_now() const;

  boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> check_for_update();
  boost::asio::awaitable<std::expected<std::string, std::string>> download_update_bundle(
      const Release& release);
  boost::asio::awaitable<void> refresh_rollback_cache();
  boost::asio::awaitable<InstallEnd> install_pending_update(std::uint64_t ticket,
                                                            bool full_automatic_deferral,
                                                            bool automatic);
  boost::asio::awaitable<void> run_automatic_update(Release release, std::uint64_t ticket,
                                                    bool full_automatic);

  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  struct InstallRecord {
    std::uint64_t ticket = 0;
    PendingInstallInfo status;
    Release release;
    std::string bundle;
  };
  struct Progress {
    std::uint64_t ticket = 0;
    PendingInstallInfo status;
  };
  // Moves the install record out when `ticket` is current and the record is its own.
  std::optional<InstallRecord> take_install_record(std::uint64_t ticket);
  boost::asio::awaitable<bool> wait_steps(std::uint64_t ticket, int steps,
                                          rt::Clock::duration step);
  boost::asio::awaitable<void> run_countdown(const Release& release, std::uint64_t ticket);
  boost::asio::awaitable<void> run_full_automatic(const Release& release, std::uint64_t ticket);

  UpdaterDeps deps_;
  rt::Clock::time_point started_at_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> installer_busy_{false};

  mutable std::mutex settings_mu_;
  UpdateSettings settings_;
  mutable std::mutex available_mu_;
  std::optional<AvailableUpdateInfo> available_;
  mutable std::mutex health_mu_;
  std::optional<HealthResult> last_health_;
  mutable std::mutex print_mu_;
  std::optional<rt::Clock::time_point> last_print_activity_;
  mutable std::mutex install_mu_;
  std::optional<InstallRecord> install_slot_;
  mutable std::mutex progress_mu_;
  std::optional<Progress> progress_slot_;
};

}  // namespace hub::update
