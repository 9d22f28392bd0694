#pragma once
// Per-user directories, read anew from the environment at every call; nothing is created.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hub::platform {

// The value of an environment variable when it is set and valid UTF-8 (empty counts as set).
std::optional<std::string> env_text(const char* name);

// APPDATA when set, else XDG_DATA_HOME, else ~/.local/share, else the current directory.
std::filesystem::path data_dir();

// HOME when set, else USERPROFILE, else the current directory (".").
std::filesystem::path home_dir();

// The user's download folder as xdg-user-dir finds it: XDG_DOWNLOAD_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs), else that variable from the
// environment, else ~/Downloads. Only "$HOME/..." and absolute values count.
std::filesystem::path download_dir();

}  // namespace hub::platform

namespace hub::platform {

// data_dir() joined with "TernvaleHub": configuration, updater, recording and vision data.
std::filesystem::path hub_data_dir();

// home_dir() joined with ".ternvale-hub": the log, diagnostics and outbox files.
std::filesystem::path hub_home_dir();

}  // namespace hub::platform

namespace hub::platform {

// The platform name the hub reports (hub.info, the cloud hub row).
inline constexpr std::string_view kHubPlatform = "linux";

// The system's host name, when it is not empty and valid UTF-8.
std::optional<std::string> system_host_name();

// system_host_name() as it was at most a second before `now`, per thread: hub.info asks on
// every request, and a renamed machine may show its old name for that second.
std::optional<std::string> recent_system_host_name(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The machine name: COMPUTERNAME, else HOSTNAME (set and valid UTF-8, even when empty), else
// the system's host name (non-empty, valid UTF-8, recent_system_host_name); none when there
// is none of these.
std::optional<std::string> machine_name();

// machine_name(), else "unknown".
std::string host_name();

}  // namespace hub::platform
