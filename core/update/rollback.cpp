/*
 * Keeps a signed bundle of the earlier release on disk, counts the starts of a version that nobody
 * has confirmed yet, and puts the earlier release back when the count reaches its limit. Start-up
 * bookkeeping takes a lock, reads the saved update state and, at the limit, obtains the bundle
 * from the cache or the network and passes it to the rollback script step. A separate download
 * path fetches and saves the bundle without starting anything. Functions share their knowledge
 * through the saved update state and through the bundle and its marker, which are valid only as a
 * pair.
 */
#include "core/update/rollback.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/config_file.hpp"
#include "core/base/log.hpp"
#include "core/platform/fs.hpp"
#include "core/update/install.hpp"
#include "core/update/minisign.hpp"

namespace hub::update {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::get("update"); }

// The start that reaches this count rolls back: starts 1 and 2 are below 3 and carry on, start 3
// is not.
constexpr std::uint32_t kBootLimit = 3;

// A marker that ends in a newline must still equal the version, so "0.1.14\n" becomes "0.1.14";
// text of white space alone gives an empty string.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// The five fields go together, so that a later pending version does not inherit an old start
// count. Only memory changes here; the caller has to save the state.
void clear_pending(UpdateState& s) {
  s.pending_version.reset();
  s.boot_attempts = 0;
  s.pending_from.reset();
  s.pending_since.reset();
  s.pending_auto = false;
}

// An explicit env.exe wins; otherwise the kernel's link for this process is read, and a failed
// read returns its cause.
std::expected<fs::path, std::string> running_executable(const RollbackEnv& env) {
  if (!env.exe.empty()) return env.exe;
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::unexpected(ec.message());
  // A program replaced while it runs reads back with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  // Cuts ten characters, so "/x/hub (deleted)" becomes "/x/hub"; the install layout is looked up
  // from this path.
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return fs::path(exe);
}

// The launch lock's descriptor: taken once, never closed.
std::mutex& launch_lock_mu() {
  static std::mutex mu;
  return mu;
}
// -1 means not held. Read and written only under launch_lock_mu.
int launch_lock_fd = -1;

// False when another process holds the lock or the file cannot be opened.
bool take_launch_lock() {
  std::lock_guard lock(launch_lock_mu());
  // A second call must stop here: opening the file again and locking it would conflict with this
  // process's own first descriptor.
  if (launch_lock_fd >= 0) return true;
  (void)platform::create_private_directories(base::hub_data_dir());
  const fs::path path = base::hub_data_dir() / "updater-launch.lock";
  // O_CLOEXEC keeps the descriptor out of executed programs, which could otherwise hold the lock
  // after this process has ended.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    lg().warn("打开更新记账锁文件失败，本实例跳过启动期记账: {}", std::strerror(errno));
    return false;
  }
  // flock, not fcntl: fcntl locks never conflict inside one process and vanish when any
  // descriptor of the file closes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno before the log line uses it.
    const int err = errno;
    ::close(fd);
    lg().info("已有 Lumarok 实例持有更新记账锁，本实例跳过启动期记账/回滚触发（{}）",
              std::strerror(err));
    return false;
  }
  // The descriptor stays open from here on, since the kernel drops the lock when the last
  // descriptor for it closes.
  launch_lock_fd = fd;
  return true;
}

// Gets a bundle whose marker matches the state, from disk if possible, then starts the script. A
// failure at any step comes back as text and the caller decides how the start goes on.
std::expected<void, std::string> run_automatic_rollback(const RollbackEnv& env) {
  const fs::path path = rollback_installer_path();
  UpdateState state = load_update_state();
  if (!rollback_installer_cached(state)) {
    if (!state.cached_rollback_url) {
      return std::unexpected(std::string("没有缓存的上一版本信息，无法自动回滚"));
    }
    auto reply = fetch_bounded(env.client, *state.cached_rollback_url, env.startup_limits, {});
    if (!reply) return std::unexpected("下载回滚安装包失败: " + reply.error().text);
    // A reply only means that the server answered; anything outside 200 to 299 is an error page or
    // redirect, not a bundle.
    if (reply->status < 200 || reply->status > 299) {
      return std::unexpected(fmt::format("下载回滚安装包失败: HTTP status {}", reply->status));
    }
    auto saved = save_rollback_installer(path, reply->body, state.cached_rollback_version,
                                         state.cached_rollback_signature, env.public_key);
    if (!saved) return saved;
  }
  return start_rollback_script(state, path, env);
}

}  // namespace

fs::path rollback_installer_path() { return base::hub_data_dir() / "rollback" / "rollback.tar.gz"; }

fs::path rollback_marker_path() { return base::hub_data_dir() / "rollback" / "rollback.version"; }

// A bundle saved without a version has no marker and therefore never counts as cached.
bool rollback_installer_cached(const UpdateState& state) {
  if (!state.cached_rollback_version) return false;
  if (!platform::is_existing_file(rollback_installer_path())) return false;
  auto marker = platform::read_file(rollback_marker_path());
  return marker && trimmed(*marker) == *state.cached_rollback_version;
}

std::expected<void, std::string> save_rollback_installer(
    const fs::path& path, std::string_view bytes, const std::optional<std::string>& version,
    const std::optional<std::string>& signature, std::string_view public_key) {
  // Signature checks come before any change on disk, so a refused download leaves the earlier
  // bundle and marker as they were.
  if (!signature) return std::unexpected(std::string("回滚安装包没有签名，未保存"));
  if (auto ok = verify_minisign(public_key, *signature, bytes); !ok) {
    return std::unexpected("回滚安装包签名校验失败: " + ok.error());
  }
  if (auto dir = platform::create_private_directories(path.parent_path()); !dir) {
    return std::unexpected("创建回滚目录失败: " + dir.error());
  }
  std::error_code ignored;
  // A marker that is not there is no error. If the bundle write below fails, the old bundle is
  // left without a marker and will be downloaded again.
  fs::remove(rollback_marker_path(), ignored);
  if (auto w = platform::write_file_atomic(path, bytes, 0600); !w) {
    return std::unexpected("保存回滚安装包失败: " + w.error());
  }
  if (!version) return {};
  if (auto w = platform::write_file_atomic(rollback_marker_path(), *version, 0600); !w) {
    return std::unexpected("保存回滚版本标记失败: " + w.error());
  }
  return {};
}

// Downloads even when a matching bundle is cached, and under env.limits instead of the start-up
// limits. The returned path is where the bundle was saved.
std::expected<fs::path, std::string> download_previous_installer(const RollbackEnv& env) {
  const UpdateState state = load_update_state();
  if (!state.cached_rollback_url) {
    return std::unexpected(std::string("还没有上一版本的信息（先检查一次更新再试）"));
  }
  auto reply = fetch_bounded(env.client, *state.cached_rollback_url, env.limits, {});
  if (!reply) {
    return std::unexpected("下载上一版本安装包失败，请检查网络。（" + reply.error().text + "）");
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(
        fmt::format("下载上一版本安装包失败。（HTTP status {}）", reply->status));
  }
  const fs::path path = rollback_installer_path();
  auto saved = save_rollback_installer(path, reply->body, state.cached_rollback_version,
                                       state.cached_rollback_signature, env.public_key);
  if (!saved) return std::unexpected(saved.error());
  return path;
}

// The state changes only after the helper has started, so each earlier return leaves the pending
// version and its count untouched.
std::expected<void, std::string> start_rollback_script(UpdateState& state,
                                                       const fs::path& installer,
                                                       const RollbackEnv& env) {
  auto exe = running_executable(env);
  if (!exe) return std::unexpected("找不到当前程序位置: " + exe.error());
  auto layout = find_install_layout(*exe);
  if (!layout) return std::unexpected("找不到当前程序位置: " + layout.error());

  // The marker only says which bundle was saved; what runs must still carry the signature.
  auto bundle = platform::read_file(installer);
  if (!bundle) return std::unexpected("解包回滚安装包失败: " + bundle.error());
  if (!state.cached_rollback_signature) {
    return std::unexpected(std::string("解包回滚安装包失败: the cached bundle has no signature"));
  }
  if (auto ok = verify_minisign(env.public_key, *state.cached_rollback_signature, *bundle); !ok) {
    return std::unexpected("解包回滚安装包失败: " + ok.error());
  }
  const fs::path versions = layout->root / "versions";
  std::expected<fs::path, std::string> unpacked;
  if (!state.cached_rollback_version) {
    unpacked = unpack_stamped_bundle(*bundle, versions, layout->running_version, env.unpack);
  } else if (*state.cached_rollback_version == layout->running_version) {
    // Unpacking replaces the version's folder, so the folder this process runs from must not be
    // the target.
    unpacked = std::unexpected(std::string("that version is already running"));
  } else {
    unpacked = unpack_bundle(*bundle, versions, *state.cached_rollback_version, env.unpack);
  }
  if (!unpacked) return std::unexpected("解包回滚安装包失败: " + unpacked.error());

  auto helper = write_update_helper(base::hub_data_dir());
  if (!helper) return std::unexpected("写回滚脚本失败: " + helper.error());
  // The helper gets only the folder's name below versions, for example "0.1.14" from
  // versions/0.1.14.
  auto started =
      start_update_helper(*helper, env.hub_pid, layout->root, unpacked->filename().string(),
                          base::hub_data_dir() / "rollback.log", HelperMode::Rollback);
  if (!started) return std::unexpected("启动回滚脚本失败: " + started.error());

  state.rolled_back_from = env.running_version;
  // Without a recorded version the previous last_good_version stays.
  if (state.cached_rollback_version) state.last_good_version = state.cached_rollback_version;
  clear_pending(state);
  state.auto_updated_to.reset();
  state.auto_updated_notes.reset();
  (void)save_update_state(state);
  return {};
}

// Only the lock holder counts, so a second hub started beside the first does not use up an
// attempt.
BookkeepingEnd run_startup_update_bookkeeping(const RollbackEnv& env) {
  if (!take_launch_lock()) return BookkeepingEnd::Continue;
  UpdateState state = load_update_state();
  if (!state.last_good_version) {
    state.last_good_version = env.running_version;
    (void)save_update_state(state);
  }
  if (!state.pending_version) return BookkeepingEnd::Continue;
  // Another version is running than the one awaited, so the update did not take effect and there
  // is nothing to count or roll back.
  if (*state.pending_version != env.running_version) {
    lg().info("更新 v{} 未生效（当前仍是 v{}），清除待确认状态", *state.pending_version,
              env.running_version);
    clear_pending(state);
    (void)save_update_state(state);
    return BookkeepingEnd::Continue;
  }
  // Saved before the rest of the start, so that a crash later in this start is still counted.
  state.boot_attempts += 1;
  (void)save_update_state(state);
  lg().warn("新版本 v{} 第 {} 次启动，等待健康确认（上限 {} 次）", env.running_version,
            state.boot_attempts, kBootLimit);
  if (state.boot_attempts < kBootLimit) return BookkeepingEnd::Continue;

  lg().error("新版本 v{} 连续 {} 次启动未通过健康检查，自动回滚", env.running_version,
             state.boot_attempts);
  auto rolled = run_automatic_rollback(env);
  if (rolled) {
    lg().info("回滚已启动，退出当前进程");
    return BookkeepingEnd::RollbackStarted;
  }
  lg().error("自动回滚失败: {}；清除待确认状态，继续以当前版本启动", rolled.error());
  // Loaded afresh because the rollback worked on its own copy. Clearing the pending version ends
  // the counting, so the next start does not try the same rollback again.
  UpdateState again = load_update_state();
  clear_pending(again);
  (void)save_update_state(again);
  return BookkeepingEnd::Continue;
}

}  // namespace hub::update
