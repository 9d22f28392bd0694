/*
 * Keeps the updater's state and settings as JSON files in the hub data directory. The describe
 * functions supply the field tables that reading and writing share; loading goes from file text
 * through a strict parse to a record or the defaults, and saving goes through one atomic file
 * replacement. The functions that record or confirm a version hold one process-wide mutex while
 * they load the state, change it and save it, so the fields they don't touch survive.
 */
#include "core/update/update_files.hpp"

#include <system_error>

#include "core/base/config_file.hpp"
#include "core/base/json_parse.hpp"
#include "core/base/json_record.hpp"
#include "core/base/json_write.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/fs.hpp"

namespace hub::update {

using base::field;
using base::kNullWhenAbsent;

// The overload is picked by the type_identity tag. The strings are the keys on disk, so changing
// one loses touch with files already written, and a new member of the struct needs an entry here
// to be stored.
const base::RecordDesc& describe(std::type_identity<UpdateState>) {
  using T = UpdateState;
  static constexpr base::FieldDesc fields[] = {
      field<&T::pending_version>("pending_version", kNullWhenAbsent),
      field<&T::boot_attempts>("boot_attempts"),
      field<&T::last_good_version>("last_good_version", kNullWhenAbsent),
      field<&T::rolled_back_from>("rolled_back_from", kNullWhenAbsent),
      field<&T::cached_rollback_version>("cached_rollback_version", kNullWhenAbsent),
      field<&T::cached_rollback_url>("cached_rollback_url", kNullWhenAbsent),
      field<&T::cached_rollback_signature>("cached_rollback_signature", kNullWhenAbsent),
      field<&T::mac_backup_version>("mac_backup_version", kNullWhenAbsent),
      field<&T::available_version>("available_version", kNullWhenAbsent),
      field<&T::available_notes>("available_notes", kNullWhenAbsent),
      field<&T::available_published_at>("available_published_at", kNullWhenAbsent),
      field<&T::dismissed_version>("dismissed_version", kNullWhenAbsent),
      field<&T::pending_from>("pending_from", kNullWhenAbsent),
      field<&T::pending_since>("pending_since", kNullWhenAbsent),
      field<&T::pending_auto>("pending_auto"),
      field<&T::auto_updated_to>("auto_updated_to", kNullWhenAbsent),
      field<&T::auto_updated_notes>("auto_updated_notes", kNullWhenAbsent),
  };
  // Static, so the returned reference stays valid for the whole program.
  static constexpr base::RecordDesc desc{"UpdateState", fields};
  return desc;
}

const base::RecordDesc& describe(std::type_identity<UpdateSettings>) {
  using T = UpdateSettings;
  static constexpr base::FieldDesc fields[] = {
      field<&T::autoUpdate>("autoUpdate"),
      field<&T::fullAuto>("fullAuto"),
  };
  static constexpr base::RecordDesc desc{"UpdateSettings", fields};
  return desc;
}

namespace {

// Only an object: the reader would also take the positional array form.
template <base::Record T>
std::optional<T> parse_object(std::string_view text) {
  auto tree = base::parse_json(text, base::json_record_parse_options());
  if (!tree || tree->kind != base::Value::Kind::Object) return std::nullopt;
  auto record = base::read_record<T>(*tree, base::json_read_options());
  // One field that can't be read refuses the whole record; no half-filled one gets out.
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A file that can't be read and one that doesn't parse end alike in T{}. For the settings that
// means autoUpdate on and fullAuto off.
template <base::Record T>
T load_or_default(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return T{};
  return parse_object<T>(*text).value_or(T{});
}

template <base::Record T>
std::expected<void, std::string> save_text(const std::filesystem::path& path, const T& record) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // the write reports a failure
  return write_file_replacing(path, base::to_pretty_json_text(record));
}

}  // namespace

std::string update_state_text(const UpdateState& state) { return base::to_pretty_json_text(state); }
std::string update_settings_text(const UpdateSettings& settings) {
  return base::to_pretty_json_text(settings);
}
// Gives nullopt for damaged text, where load_update_state would give the defaults, so a caller can
// tell the two apart.
std::optional<UpdateState> parse_update_state(std::string_view text) {
  return parse_object<UpdateState>(text);
}
std::optional<UpdateSettings> parse_update_settings(std::string_view text) {
  return parse_object<UpdateSettings>(text);
}

std::filesystem::path update_state_path() { return base::hub_data_dir() / "update-state.json"; }
std::filesystem::path update_settings_path() {
  return base::hub_data_dir() / "update-settings.json";
}

UpdateState load_update_state() { return load_or_default<UpdateState>(update_state_path()); }
// Doesn't take update_state_lock itself: the functions below call it while holding that mutex, and
// locking it twice on one thread is undefined. Another caller that changes a loaded state has to
// hold it from load to save.
std::expected<void, std::string> save_update_state(const UpdateState& state) {
  return save_text(update_state_path(), state);
}
UpdateSettings load_update_settings() {
  return load_or_default<UpdateSettings>(update_settings_path());
}
std::expected<void, std::string> save_update_settings(const UpdateSettings& settings) {
  return save_text(update_settings_path(), settings);
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                      std::string_view bytes) {
  std::error_code ec;
  const auto parent = path.parent_path();
  // create_directories returns false both for a directory that already exists and for a failure,
  // so only ec tells them apart. A bare file name has no parent and skips the step.
  if (!parent.empty() && !std::filesystem::create_directories(parent, ec) && ec) {
    return std::unexpected(ec.message());
  }
  return platform::write_file_atomic(path, bytes, 0644);
}

std::mutex& update_state_lock() {
  // Created on first use, which the language makes thread-safe. It orders the threads of this
  // process only, not other processes.
  static std::mutex lock;
  return lock;
}

void record_available_update(std::optional<std::string> version, std::optional<std::string> notes,
                             std::optional<std::string> published_at) {
  std::lock_guard hold(update_state_lock());
  UpdateState s = load_update_state();
  const bool present = version.has_value();
  s.available_version = std::move(version);
  // Notes or a date passed without a version are dropped, so the file never describes a release it
  // doesn't name.
  s.available_notes = present ? std::move(notes) : std::nullopt;
  s.available_published_at = present ? std::move(published_at) : std::nullopt;
  (void)save_update_state(s);
}

void record_pending_install(std::string_view version, bool automatic,
                            std::optional<std::string> notes, std::string_view running_version,
                            std::chrono::system_clock::time_point now) {
  std::lock_guard hold(update_state_lock());
  UpdateState s = load_update_state();
  s.pending_version = std::string(version);
  // The count starts afresh for the version about to be installed.
  s.boot_attempts = 0;
  // Prefers the last confirmed version to the running one: with 0.1.13 confirmed and 0.1.14
  // running, pending_from becomes 0.1.13.
  s.pending_from = s.last_good_version ? *s.last_good_version : std::string(running_version);
  s.pending_since = base::rfc3339_utc(now);
  s.pending_auto = automatic;
  if (notes) {
    // Falls back to the announced notes only when they belong to this version. Installing 0.1.16
    // while 0.1.15 is announced clears the notes instead of keeping the wrong ones.
    s.auto_updated_notes = std::move(notes);
  } else if (s.available_version == version && s.available_notes) {
    s.auto_updated_notes = s.available_notes;
  } else {
    s.auto_updated_notes.reset();
  }
  // Filled again only when confirm_pending_version confirms an automatic install.
  s.auto_updated_to.reset();
  (void)save_update_state(s);
}

std::pair<std::optional<std::string>, bool> confirm_pending_version(
    std::string_view running_version) {
  std::lock_guard hold(update_state_lock());
  UpdateState s = load_update_state();
  // An absent pending version equals no running version, so this covers that case too. Nothing is
  // saved, and a pending version that differs stays pending.
  if (s.pending_version != running_version) return {s.pending_from, false};
  // Both values are taken out before the resets below wipe them. An automatic 0.1.15 pending from
  // 0.1.14 gives {0.1.14, true} and leaves 0.1.15 as both last_good_version and auto_updated_to.
  auto from = std::move(s.pending_from);
  const bool was_auto = s.pending_auto;
  s.pending_version.reset();
  s.pending_from.reset();
  s.pending_since.reset();
  s.boot_attempts = 0;
  s.pending_auto = false;
  s.last_good_version = std::string(running_version);
  if (was_auto) s.auto_updated_to = std::string(running_version);
  (void)save_update_state(s);
  return {std::move(from), true};
}

}  // namespace hub::update
