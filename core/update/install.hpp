#pragma once
// Installation beside the running version. The install root holds "versions/<v>/ternvale-hub"
// and "current", a link to "versions/<v>". A new version is unpacked next to the running one;
// a detached helper script waits for the hub to exit, switches "current" and starts the new
// version, so no two copies race the single-instance lock.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/update/bundle_unpack.hpp"

namespace hub::update {

struct InstallLayout {
  std::filesystem::path root;
  std::string running_version;  // the folder name under versions/
};

// From the running program's path (/proc/self/exe): <root>/versions/<v>/ternvale-hub with
// <root>/current a link to versions/<v>. An error says why a copy elsewhere cannot install.
std::expected<InstallLayout, std::string> find_install_layout(const std::filesystem::path& exe);

// The fixed helper script, written to `data_dir`/update-helper.sh.
std::string_view update_helper_script();

struct InstallPaths {
  std::filesystem::path data_dir;  // helper script and update.log
  UnpackLimits limits{};
};

// Removes other version folders, unpacks the bundle to versions/<version> and starts the
// helper for `hub_pid`. On success the caller exits with code 0.
std::expected<void, std::string> install_beside(const InstallLayout& layout,
                                                std::string_view bundle, std::string_view version,
                                                const InstallPaths& paths, long hub_pid);

// Writes the fixed helper script to `data_dir`/update-helper.sh; gives its path.
std::expected<std::filesystem::path, std::string> write_update_helper(
    const std::filesystem::path& data_dir);

enum class HelperMode { Install, Rollback };

// How long the helper waits for the hub to exit, and then for it to end after SIGTERM (and
// again after SIGKILL).
struct HelperWait {
  std::chrono::seconds exit_cap{120};
  std::chrono::seconds stop_grace{10};
};

// Starts the helper detached: it waits for `hub_pid` (ending it past the cap), points
// root/current at versions/`version`, logs to `log` and starts the program there.
std::expected<void, std::string> start_update_helper(const std::filesystem::path& helper,
                                                     long hub_pid,
                                                     const std::filesystem::path& root,
                                                     std::string_view version,
                                                     const std::filesystem::path& log,
                                                     HelperMode mode, HelperWait wait = {});

}  // namespace hub::update
