#pragma once
// Start at logon: an XDG autostart entry that launches the hub with --minimized.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hub::shell {

inline constexpr std::string_view kMinimizedArg = "--minimized";

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path autostart_dir();

// The Exec value: the program quoted as the Desktop Entry rules want, then --minimized.
std::string autostart_exec_line(const std::filesystem::path& program);

// The program an entry starts: <root>/current/ternvale-hub when `exe` runs from an installation
// (<root>/versions/<v>/ternvale-hub with `current` pointing there), so that an update or a
// rollback never leaves the entry on a removed folder; otherwise `exe` itself.
std::filesystem::path launch_program(const std::filesystem::path& exe);

// The whole .desktop file for `program`.
std::string autostart_entry(const std::filesystem::path& program, std::string_view name);

// Writes autostart_dir()/<identifier>.desktop anew (an entry the user hid is shown again),
// starting launch_program(program).
std::expected<void, std::string> enable_autostart(std::string_view identifier,
                                                  std::string_view name,
                                                  const std::filesystem::path& program);

// True when any argument (the program path too) is exactly "--minimized".
bool has_minimized_flag(int argc, const char* const* argv);

}  // namespace hub::shell
