#include "core/base/config_file.hpp"

#include <mutex>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/tokens.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::base {
namespace {

constexpr std::string_view kReadFailed = "读取配置失败: ";
constexpr std::string_view kParseFailed = "解析配置失败: ";
constexpr std::string_view kCreateDirFailed = "创建配置目录失败: ";
constexpr std::string_view kSerializeFailed = "序列化配置失败: ";
constexpr std::string_view kWriteFailed = "写入配置失败: ";
constexpr std::string_view kMissingFile = "the file does not exist";

std::unexpected<std::string> failure(std::string_view prefix, std::string_view cause) {
  return std::unexpected(std::string(prefix) + std::string(cause));
}

// Saves and the removal of leftover temp files take turns, so a removal never meets the temp
// file of a save in progress in this process.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// Temp files of killed saves hold whole configurations, sealed secrets included. Removing them
// is worth a log line when it fails, never a failed load or save. Needs save_mutex().
void remove_leftover_temp_files() {
  auto removed = platform::remove_stale_temp_files(config_file_path());
  if (!removed) {
    hub::log::get("config").warn("leftover temp files of config.toml could not be removed: {}",
                                 removed.error());
  } else if (*removed > 0) {
    hub::log::get("config").info("removed {} leftover temp files of config.toml", *removed);
  }
}

// Replaces each zero-length identity value, in this order; a value of blanks stays.
bool fill_in_identity(HubSection& hub) {
  bool replaced = false;
  if (hub.token_salt.empty()) {
    hub.token_salt = new_token_salt();
    replaced = true;
  }
  if (hub.pairing_code.empty()) {
    hub.pairing_code = new_pairing_code();
    replaced = true;
  }
  if (hub.hub_id.empty()) {
    hub.hub_id = new_uuid_v4();
    replaced = true;
  }
  return replaced;
}

// Only nothing at the path means a first start; anything else (a directory, a dangling link,
// an unreadable file) is read and fails as a read rather than being replaced.
std::expected<HubConfig, std::string> load(bool create_missing) {
  {
    const std::lock_guard lk(save_mutex());
    remove_leftover_temp_files();
  }
  const std::filesystem::path path = config_file_path();
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    if (!create_missing) return failure(kReadFailed, kMissingFile);
    HubConfig fresh;
    fill_in_identity(fresh.hub);
    if (auto saved = save_hub_config(fresh); !saved) return std::unexpected(saved.error());
    return fresh;
  }

  auto text = platform::read_file(path);
  if (!text) return failure(kReadFailed, text.error());
  if (!platform::is_valid_utf8(*text)) return failure(kReadFailed, "the file is not valid UTF-8");

  HubConfigReadNotes notes;
  auto config = parse_hub_config_toml(*text, &notes);
  if (!config) return failure(kParseFailed, config.error().text());

  if (fill_in_identity(config->hub)) {
    if (auto saved = save_hub_config(*config); !saved) return std::unexpected(saved.error());
  } else if (notes.clear_credentials) {
    // Sealing old clear-text credentials is worth one save, not a failed start.
    if (auto saved = save_hub_config(*config); !saved) {
      hub::log::get("config").warn("clear-text credentials could not be saved sealed: {}",
                                   saved.error());
    }
  }
  return std::move(*config);
}

}  // namespace

std::filesystem::path hub_data_dir() { return platform::hub_data_dir(); }

std::filesystem::path config_file_path() { return hub_data_dir() / "config.toml"; }

std::expected<HubConfig, std::string> load_hub_config() { return load(true); }

std::expected<HubConfig, std::string> load_existing_hub_config() { return load(false); }

std::expected<void, std::string> save_hub_config(const HubConfig& config) {
  const std::lock_guard lk(save_mutex());
  // The directory also holds the credential key: private to the user.
  if (auto made = platform::create_private_directories(hub_data_dir()); !made) {
    return failure(kCreateDirFailed, made.error());
  }
  auto text = serialize_hub_config(config);
  if (!text) return failure(kSerializeFailed, text.error());
  remove_leftover_temp_files();
  // It holds the token hash and sealed credentials: owner only.
  if (auto written = platform::write_file_atomic(config_file_path(), *text, 0600); !written) {
    return failure(kWriteFailed, written.error());
  }
  return {};
}

}  // namespace hub::base
