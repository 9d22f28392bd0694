/*
 * Installs a bundle next to the running program and leaves the switch to a detached shell script.
 * find_install_layout derives the root and the running version from the program's path, and
 * install_beside uses them to clear old folders, unpack, write the script and start it. The C++
 * code does not touch the "current" link, so a failure before the script starts leaves the running
 * version selected. The caller has to exit soon afterwards, because the script waits for its
 * process id and ends it after a time limit.
 */
#include "core/update/install.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/platform/fs.hpp"
#include "core/rt/detached.hpp"

namespace hub::update {

namespace fs = std::filesystem;

namespace {

// `kill -0` sends no signal and just tests whether the process exists. With the default waits, a
// hub that does not exit gets 120 seconds, then SIGTERM and 10 more, then SIGKILL and up to 10
// more. The new link is made under a temporary name and renamed over "current", so that there is
// no moment without a link; `mv -T` keeps it from being moved into the folder "current" points to.
// The last line runs whatever the exit code was, so after a failed switch the version still linked
// is started again.
constexpr std::string_view kHelper = R"(#!/bin/sh
# Switches the hub's install root to a new version once the running hub has exited, then
# starts it. Arguments: hub pid, install root, version to switch to, log file, "install" or
# "rollback", and the seconds to wait for the hub and to give it after SIGTERM.
pid="$1"
root="$2"
version="$3"
log="$4"
what="install"
if [ "$5" = "rollback" ]; then what="rollback"; fi
cap="${6:-120}"
grace="${7:-10}"
wait_for_hub() {
  waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt "$1" ]; do
    sleep 1
    waited=$((waited + 1))
  done
}
wait_for_hub "$cap"
# A hub still running now is ended first: the new version would find its single-instance
# lock, wake it and exit, and no hub would run until the next logon.
if kill -0 "$pid" 2>/dev/null; then
  echo "$(date '+%Y-%m-%d %H:%M:%S') hub $pid still running after ${cap}s, ending it" >>"$log"
  kill -TERM "$pid" 2>/dev/null
  wait_for_hub "$grace"
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait_for_hub "$grace"
  fi
fi
sleep 1
echo "$(date '+%Y-%m-%d %H:%M:%S') $what start" >>"$log"
next="$root/.current.new-$$"
rm -f "$next"
ln -s "versions/$version" "$next" && mv -T "$next" "$root/current"
code=$?
rm -f "$next"
echo "installer exit code: $code" >>"$log"
exec "$root/current/ternvale-hub" --minimized
)";

}  // namespace

std::string_view update_helper_script() { return kHelper; }

std::expected<InstallLayout, std::string> find_install_layout(const fs::path& exe) {
  std::error_code ec;
  // Resolves links, so a start through <root>/current/ternvale-hub also yields the path under
  // versions. For /opt/hub/versions/1.4.0/ternvale-hub the root is /opt/hub and the running
  // version 1.4.0.
  const fs::path program = fs::weakly_canonical(exe, ec);
  const fs::path version_dir = program.parent_path();
  const fs::path versions = version_dir.parent_path();
  const fs::path root = versions.parent_path();
  if (ec || program.filename() != "ternvale-hub" || versions.filename() != "versions") {
    return std::unexpected(
        fmt::format("{} is not installed as <root>/versions/<version>/ternvale-hub", exe.string()));
  }
  const fs::path current = root / "current";
  if (!fs::is_symlink(current, ec)) {
    return std::unexpected(
        fmt::format("{} is not a link to the running version", current.string()));
  }
  // Compares the folders themselves, not their spelling, so a relative and an absolute link both
  // pass. A dangling link or one to another version is refused.
  if (!fs::equivalent(current, version_dir, ec) || ec) {
    return std::unexpected(
        fmt::format("{} does not point at the running version", current.string()));
  }
  return InstallLayout{root, version_dir.filename().string()};
}

std::expected<void, std::string> install_beside(const InstallLayout& layout,
                                                std::string_view bundle, std::string_view version,
                                                const InstallPaths& paths, long hub_pid) {
  const fs::path versions = layout.root / "versions";
  // Comes first because unpacking replaces the folder of the same version, which would be the
  // running program's own.
  if (version == layout.running_version) {
    return std::unexpected(std::string("that version is already running"));
  }
  std::error_code ec;
  // Clears earlier versions and leftover partial folders alike. This happens before unpacking, so
  // they are gone even if the new bundle is then refused. Entries that cannot be removed are
  // passed over, and a versions folder that cannot be opened skips the loop.
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    if (entry.path().filename() == layout.running_version) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  auto unpacked = unpack_bundle(bundle, versions, version, paths.limits);
  if (!unpacked) return std::unexpected(unpacked.error());

  // The helper comes after unpacking, so it is not started for a version folder that is
  // incomplete.
  auto written = write_update_helper(paths.data_dir);
  if (!written) return std::unexpected(written.error());
  auto started = start_update_helper(*written, hub_pid, layout.root, version,
                                     paths.data_dir / "update.log", HelperMode::Install);
  if (!started) return std::unexpected("the update helper did not start: " + started.error());
  return {};
}

std::expected<fs::path, std::string> write_update_helper(const fs::path& data_dir) {
  const fs::path helper = data_dir / "update-helper.sh";
  // The folder has to exist before the script can be written into it.
  if (auto dir = platform::create_private_directories(data_dir); !dir) {
    return std::unexpected(dir.error());
  }
  if (auto w = platform::write_file_atomic(helper, kHelper, 0700); !w) {
    return std::unexpected(w.error());
  }
  return helper;
}

std::expected<void, std::string> start_update_helper(const fs::path& helper, long hub_pid,
                                                     const fs::path& root, std::string_view version,
                                                     const fs::path& log, HelperMode mode,
                                                     HelperWait wait) {
  // The order must match the script's positional parameters: the hub's process id is $1 and the
  // stop grace is $7. The script path follows /bin/sh and becomes $0. With the default waits the
  // last two are "120" and "10".
  std::vector<std::string> argv{"/bin/sh",
                                helper.string(),
                                std::to_string(hub_pid),
                                root.string(),
                                std::string(version),
                                log.string(),
                                mode == HelperMode::Rollback ? "rollback" : "install",
                                std::to_string(wait.exit_cap.count()),
                                std::to_string(wait.stop_grace.count())};
  return rt::spawn_detached(argv);
}

}  // namespace hub::update
