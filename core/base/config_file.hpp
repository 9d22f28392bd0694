#pragma once
// Finding, loading and saving config.toml. Error texts: the failed step's prefix, then the
// cause ("读取配置失败: ..."); no text repeats a value from the file.
#include <expected>
#include <filesystem>
#include <string>

#include "core/base/config.hpp"

namespace hub::base {

// The hub data directory (read from the environment at every call, never created here).
std::filesystem::path hub_data_dir();

// hub_data_dir() / "config.toml".
std::filesystem::path config_file_path();

// Loads the configuration, creating the file on the first start. Empty identity values (salt,
// pairing code, hub id) are generated and saved; clear-text credentials are saved sealed.
std::expected<HubConfig, std::string> load_hub_config();

// The same for a file that should be there: a missing file is a read error, nothing is made.
std::expected<HubConfig, std::string> load_existing_hub_config();

// Writes the whole file; a failed write leaves the previous file as it was. Saves and loads
// first remove the temp files that interrupted saves left beside the file.
std::expected<void, std::string> save_hub_config(const HubConfig& config);

}  // namespace hub::base
