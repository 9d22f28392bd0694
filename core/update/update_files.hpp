#pragma once
// The updater's two files in the hub data dir: update-state.json (bookkeeping that survives
// restarts) and update-settings.json (the user's two switches), pretty-printed JSON with every
// key always written. Loading never fails: a damaged or missing file gives the defaults.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/record.hpp"

namespace hub::update {

struct UpdateState {
  std::optional<std::string> pending_version;
  std::uint32_t boot_attempts = 0;
  std::optional<std::string> last_good_version;
  std::optional<std::string> rolled_back_from;
  std::optional<std::string> cached_rollback_version;
  std::optional<std::string> cached_rollback_url;
  // The rollback installer's signature, replaced together with the two above.
  std::optional<std::string> cached_rollback_signature;
  std::optional<std::string> mac_backup_version;
  std::optional<std::string> available_version;
  std::optional<std::string> available_notes;
  std::optional<std::string> available_published_at;
  std::optional<std::string> dismissed_version;
  std::optional<std::string> pending_from;
  std::optional<std::string> pending_since;
  bool pending_auto = false;
  std::optional<std::string> auto_updated_to;
  std::optional<std::string> auto_updated_notes;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct UpdateSettings {
  bool autoUpdate = true;
  bool fullAuto = false;
  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

const base::RecordDesc& describe(std::type_identity<UpdateState>);
const base::RecordDesc& describe(std::type_identity<UpdateSettings>);

// The file forms and their strict readers (none for anything but one valid JSON object).
std::string update_state_text(const UpdateState& state);
std::string update_settings_text(const UpdateSettings& settings);
std::optional<UpdateState> parse_update_state(std::string_view text);
std::optional<UpdateSettings> parse_update_settings(std::string_view text);

std::filesystem::path update_state_path();
std::filesystem::path update_settings_path();

UpdateState load_update_state();
std::expected<void, std::string> save_update_state(const UpdateState& state);
UpdateSettings load_update_settings();
std::expected<void, std::string> save_update_settings(const UpdateSettings& settings);

// Creates the parent directories, then replaces the file through a sibling temp file with one
// rename: on any failure the old file stays as it was.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                      std::string_view bytes);

// Held around every load-change-save of update-state.json. Not re-entrant.
std::mutex& update_state_lock();

// Under update_state_lock: the newest release seen (all three cleared when version is absent).
void record_available_update(std::optional<std::string> version, std::optional<std::string> notes,
                             std::optional<std::string> published_at);

// Under update_state_lock: the installation of `version` is about to start.
void record_pending_install(std::string_view version, bool automatic,
                            std::optional<std::string> notes, std::string_view running_version,
                            std::chrono::system_clock::time_point now);

// Under update_state_lock: confirms the pending version when it is the running one. Gives
// the recorded pending_from and whether it confirmed.
std::pair<std::optional<std::string>, bool> confirm_pending_version(
    std::string_view running_version);

}  // namespace hub::update
