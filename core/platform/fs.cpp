#include "core/platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace hub::platform {
namespace {

std::string os_cause(int err) { return std::generic_category().message(err); }

// Temp files of writes to `path` are named ".<file name>.tmp-" and six letters or digits.
constexpr std::size_t kTempRandomChars = 6;

std::string temp_prefix(const std::filesystem::path& path) {
  // Appended piecewise: g++ 12 at -O3 takes "." + string for an overlapping copy (-Wrestrict).
  std::string prefix = ".";
  prefix += path.filename().string();
  prefix += ".tmp-";
  return prefix;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempRandomChars || !name.starts_with(prefix)) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// A temp name of a write to any file: ".", a name, ".tmp-" and six letters or digits.
bool is_any_temp_name(std::string_view name) {
  constexpr std::string_view kTag = ".tmp-";
  if (name.size() < 2 + kTag.size() + kTempRandomChars || name.front() != '.') return false;
  const std::string_view head = name.substr(0, name.size() - kTempRandomChars);
  if (!head.ends_with(kTag)) return false;
  return is_temp_name(name, head);
}

std::filesystem::path parent_or_cwd(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Makes a rename or link in `dir` durable. Best effort: by now the new name is in place, and
// some file systems refuse to sync a directory.
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// A new file beside `path`, created exclusively under a unique name, holding `bytes` with
// exactly `mode` and synced to disk. Returns its path; on failure nothing is left behind.
std::expected<std::string, std::string> write_sibling_temp(const std::filesystem::path& path,
                                                           std::string_view bytes, mode_t mode,
                                                           bool synced = true) {
  std::string name = temp_prefix(path);
  name.append(kTempRandomChars, 'X');
  std::string tmp = (parent_or_cwd(path) / name).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, 0600
  if (fd < 0) return std::unexpected(os_cause(errno));
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || (synced && ::fsync(fd) != 0)) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_cause(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_cause(err));
  }
  return tmp;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_cause(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_cause(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                               std::string_view bytes, mode_t mode, Sync sync) {
  auto tmp = write_sibling_temp(path, bytes, mode, sync == Sync::Durable);
  if (!tmp) return std::unexpected(ReplaceError{ReplaceError::Step::Write, tmp.error()});
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(ReplaceError{ReplaceError::Step::Rename, os_cause(err)});
  }
  if (sync == Sync::Durable) sync_dir(parent_or_cwd(path));
  return {};
}

bool sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode) {
  auto replaced = replace_file(path, bytes, mode);
  if (!replaced) return std::unexpected(std::move(replaced.error().cause));
  return {};
}

std::expected<bool, std::string> create_file_exclusive(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode) {
  // Written in full under a temp name first and then linked: a plain O_EXCL create of `path`
  // would let a concurrent reader see the file before its content is there.
  auto tmp = write_sibling_temp(path, bytes, mode);
  if (!tmp) return std::unexpected(tmp.error());
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return std::unexpected(os_cause(err));
  }
  sync_dir(parent_or_cwd(path));
  return true;
}

namespace {

// Removes the regular files of `dir` whose names `matches`; links and directories stay.
template <typename Match>
std::expected<std::size_t, std::string> remove_matching_files(const std::filesystem::path& dir,
                                                              Match matches) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    // No directory there: no write has left anything.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return std::unexpected(os_cause(errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (matches(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
  }
  const int fd = ::dirfd(listing);
  std::size_t removed = 0;
  int first_error = 0;
  for (const std::string& name : names) {
    struct stat st {};
    // Not followed: a link of that name stays, and so does what it points at.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(fd, name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && first_error == 0) {
      first_error = errno;
    }
  }
  ::closedir(listing);
  if (first_error != 0) return std::unexpected(os_cause(first_error));
  return removed;
}

}  // namespace

std::expected<std::size_t, std::string> remove_stale_temp_files(const std::filesystem::path& path) {
  const std::string prefix = temp_prefix(path);
  return remove_matching_files(parent_or_cwd(path),
                               [&](std::string_view name) { return is_temp_name(name, prefix); });
}

std::expected<std::size_t, std::string> remove_stale_temp_files_in(
    const std::filesystem::path& dir) {
  return remove_matching_files(dir, is_any_temp_name);
}

std::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                                std::string_view bytes, std::uint64_t expected_size,
                                                bool durable) {
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return std::unexpected(os_cause(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != expected_size) {
    ::close(fd);
    return std::unexpected(std::string("file changed under the writer"));
  }
  const auto at = static_cast<off_t>(expected_size);
  if (::lseek(fd, at, SEEK_SET) != at || !write_all(fd, bytes) ||
      (durable && ::fdatasync(fd) != 0)) {
    const int err = errno;
    // A torn line would glue onto the next one: cut it off again.
    (void)::ftruncate(fd, at);
    ::close(fd);
    return std::unexpected(os_cause(err));
  }
  if (::close(fd) != 0) return std::unexpected(os_cause(errno));
  if (created && durable) sync_dir(parent_or_cwd(path));
  return {};
}

std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_cause(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(os_cause(errno));
  std::filesystem::path parent = dir.parent_path();
  if (parent != dir) {
    if (auto r = create_private_directories(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  // Someone else may have made it in the meantime.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(os_cause(err));
}

std::expected<void, std::string> check_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_cause(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(dir.string() + " is open to other users");
  }
  return {};
}

bool is_existing_file(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace hub::platform
