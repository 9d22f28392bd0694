#pragma once
// The rollback to the previous release: its cached bundle ("rollback/rollback.tar.gz" with the
// marker "rollback/rollback.version" in the hub data dir), the start-up bookkeeping that counts
// the starts of an unconfirmed version and rolls back on the third, and the rollback itself,
// which unpacks the cached bundle beside the running version and has the update helper switch
// to it once this process has ended.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/http.hpp"
#include "core/update/bundle_download.hpp"
#include "core/update/bundle_unpack.hpp"
#include "core/update/update_files.hpp"

namespace hub::update {

struct RollbackEnv {
  std::string running_version;
  // Base64 of the minisign public key file, the one update bundles are verified with.
  std::string public_key;
  // The running program; empty: /proc/self/exe.
  std::filesystem::path exe;
  long hub_pid = 0;
  platform::http::Client client = platform::http::Client::create();
  // The start-up download must never keep the hub from starting.
  DownloadLimits startup_limits{.total = std::chrono::minutes(10)};
  DownloadLimits limits{};
  UnpackLimits unpack{};
};

std::filesystem::path rollback_installer_path();
std::filesystem::path rollback_marker_path();

// The bundle exists and the marker (white space trimmed) names cached_rollback_version.
bool rollback_installer_cached(const UpdateState& state);

// Verifies `bytes` against `signature` first; then the marker goes, the bundle is replaced
// through a temp file and the marker (when `version` is given) is written last, so a marker
// never vouches for a half-written bundle.
std::expected<void, std::string> save_rollback_installer(
    const std::filesystem::path& path, std::string_view bytes,
    const std::optional<std::string>& version, const std::optional<std::string>& signature,
    std::string_view public_key);

// Downloads the bundle named in update-state.json and saves it. Blocking.
std::expected<std::filesystem::path, std::string> download_previous_installer(
    const RollbackEnv& env);

// Verifies the cached bundle again, unpacks it beside the running version and starts the
// helper in rollback mode; on success `state` is updated and saved. The caller holds
// update_state_lock from its load of `state` (except at start-up). Blocking.
std::expected<void, std::string> start_rollback_script(UpdateState& state,
                                                       const std::filesystem::path& installer,
                                                       const RollbackEnv& env);

enum class BookkeepingEnd { Continue, RollbackStarted };

// Before the configuration is loaded: takes the launch lock for the life of the process,
// counts a start of an unconfirmed version and rolls back on the third. On RollbackStarted
// the caller ends the process with code 0 and starts nothing more.
BookkeepingEnd run_startup_update_bookkeeping(const RollbackEnv& env);

}  // namespace hub::update
