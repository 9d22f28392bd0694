/*
 * Turns a .tar.gz held in memory into a version folder. Both public functions go through
 * unpack_to_version, which lets an Unpacker write the entries to a partial folder, checks the
 * VERSION file and the program, syncs, and renames the folder into place. The first refused entry
 * ends the whole run. Once the partial folder exists, failures go through `fail`, which removes it
 * again.
 */
#include "core/update/bundle_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/platform/fs.hpp"

namespace hub::update {

namespace fs = std::filesystem;

namespace {

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// The entry's name as a relative path of plain components ("./" prefixes dropped), or none.
std::optional<fs::path> safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    // Doubled and trailing slashes give empty parts: "./bin//tool/" becomes "bin/tool".
    if (part.empty() || part == ".") continue;
    // A ".." could climb out of the root. A NUL would cut the path short at the system call, so
    // the name checked and the name created would differ; the text of a VERSION file, which also
    // passes through here, can hold one.
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    out /= std::string(part);
  }
  // A name made of nothing but "." parts would stand for the root itself, so it is refused like an
  // empty one.
  if (out.empty()) return std::nullopt;
  return out;
}

// `flags` brings the access mode, plus O_DIRECTORY when a folder's own entries are to be made
// durable.
std::expected<void, std::string> sync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  const int rc = ::fsync(fd);
  // Saved at once because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::strerror(err));
  return {};
}

// Holds references to the root and the limits, so both must outlive it. One object serves one
// archive, since the totals and lists build up over all its entries.
struct Unpacker {
  const fs::path& root;
  const UnpackLimits& limits;
  // Counts bytes actually unpacked, over all files together, not the sizes the headers claim.
  std::uint64_t total = 0;
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;

  std::expected<void, std::string> file(archive* a, const fs::path& rel, mode_t mode) {
    std::error_code ec;
    // An archive may list a file without an entry for its folder, so the parents are created here.
    fs::create_directories((root / rel).parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // O_EXCL makes a name that is already there an error, so a second entry for the same file
    // fails instead of overwriting the first. O_NOFOLLOW refuses a symbolic link as the last
    // component.
    const int fd =
        ::open((root / rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", rel.string(), std::strerror(errno)));
    std::expected<void, std::string> out;
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int r = archive_read_data_block(a, &buf, &len, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        out = std::unexpected(std::string("the archive is damaged: ") + archive_error_string(a));
        break;
      }
      // Added before the write, so the block that crosses the limit does not reach the disk. This
      // also bounds an entry whose header gives no size or too small a one.
      total += len;
      if (total > limits.max_total_bytes) {
        out = std::unexpected(std::string("the archive unpacks to more than the allowed size"));
        break;
      }
      // Sparse blocks come with their offset.
      if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ||
          ::write(fd, buf, len) != static_cast<ssize_t>(len)) {
        out = std::unexpected(fmt::format("{}: {}", rel.string(), std::strerror(errno)));
        break;
      }
    }
    // An earlier error is kept and the sync skipped. The loop leaves by `break`, not `return`, so
    // that the descriptor is closed in each case.
    if (out && ::fsync(fd) != 0) out = std::unexpected(std::string(std::strerror(errno)));
    ::close(fd);
    return out;
  }

  std::expected<void, std::string> run(std::string_view bytes) {
    Archive a(archive_read_new(), archive_read_free);
    if (!a) return std::unexpected(std::string("the archive reader could not be set up"));
    // libarchive reads just the filters and formats enabled here, so a zip or an xz file cannot be
    // unpacked.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // The reader works directly on `bytes`, which must stay in place until the run ends.
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
      return std::unexpected(std::string("the bundle is not a .tar.gz archive"));
    }
    std::uint64_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        return std::unexpected(std::string("the archive is damaged: ") +
                               archive_error_string(a.get()));
      }
      // Folders count as well as files. With the default limit, entry 10,000 is accepted and entry
      // 10,001 is refused.
      if (++entries > limits.max_entries) {
        return std::unexpected(std::string("the archive holds too many entries"));
      }
      const char* raw = archive_entry_pathname(entry);
      // libarchive can give a null name, for instance when it cannot be converted; it is treated
      // as empty and so refused.
      auto rel = safe_name(raw == nullptr ? "" : raw);
      if (!rel) return std::unexpected(std::string("the archive holds an unsafe name"));
      const auto type = archive_entry_filetype(entry);
      // Tested apart from the type because a hard link may be reported as a regular file. A link
      // could also lead a later entry's write outside the root.
      if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
        return std::unexpected(std::string("the archive holds a link"));
      }
      // The folder's mode in the archive is ignored, and a folder listed twice is no error.
      if (type == AE_IFDIR) {
        std::error_code ec;
        fs::create_directories(root / *rel, ec);
        if (ec) return std::unexpected(ec.message());
        dirs.push_back(*rel);
        continue;
      }
      if (type != AE_IFREG) {
        return std::unexpected(std::string("the archive holds something other than files"));
      }
      // Refuses a declared size that cannot fit before anything is written. With a limit of 100
      // and 70 bytes unpacked, 30 are left and a size of 31 fails. The min keeps the unsigned
      // subtraction from wrapping. The count in file() still applies, as a declared size may be
      // missing or wrong.
      if (archive_entry_size_is_set(entry) &&
          static_cast<std::uint64_t>(archive_entry_size(entry)) >
              limits.max_total_bytes - std::min(total, limits.max_total_bytes)) {
        return std::unexpected(std::string("the archive unpacks to more than the allowed size"));
      }
      // Permissions only: no set-id or sticky bits, never writable by others.
      const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
      if (auto ok = file(a.get(), *rel, mode); !ok) return ok;
      files.push_back(*rel);
    }
    return {};
  }
};

}  // namespace

namespace {

// One plain component: "1.4.0" passes, while "a/b", "." and ".." do not, so joining it to the
// versions folder names a direct child.
bool folder_name(std::string_view version) {
  return safe_name(version) && version.find('/') == std::string_view::npos;
}

// Unpacks to a partial folder, then renames it to the bundle's version: `expected` when given,
// else whatever its VERSION names, unless that is `refused` (the running version's folder).
std::expected<fs::path, std::string> unpack_to_version(std::string_view archive,
                                                       const fs::path& versions_dir,
                                                       std::optional<std::string_view> expected,
                                                       std::string_view refused,
                                                       const UnpackLimits& limits) {
  // Checked before use, since the version becomes part of the partial folder's path.
  if (expected && !folder_name(*expected)) {
    return std::unexpected(std::string("the release version is not a folder name"));
  }
  // Lies beside the target so that the final rename stays within one folder. The process id keeps
  // two processes from sharing a partial folder.
  const fs::path partial = versions_dir / fmt::format("{}.partial-{}", expected.value_or("bundle"),
                                                      static_cast<long>(::getpid()));
  std::error_code ec;
  fs::remove_all(partial, ec);
  // create_directories also returns false, without an error, when the folder is already there;
  // just a set error code counts as failure.
  if (!fs::create_directories(partial, ec) && ec) return std::unexpected(ec.message());
  auto fail = [&](std::string why) -> std::expected<fs::path, std::string> {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return std::unexpected(std::move(why));
  };

  Unpacker u{partial, limits, 0, {}, {}};
  if (auto ok = u.run(archive); !ok) return fail(ok.error());
  auto stamp = platform::read_file(partial / "VERSION");
  if (!stamp) return fail("the bundle has no VERSION file");
  std::string_view text = *stamp;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Trailing line breaks have been cut off, so "1.4.0\r\n" matches "1.4.0"; other white space
  // counts as a difference.
  if (expected && text != *expected) {
    return fail("the bundle's VERSION is not the release's version");
  }
  if (!folder_name(text)) return fail("the bundle's VERSION is not a folder name");
  // The target folder is deleted below, so accepting the running version would delete the program
  // in use.
  if (text == refused) return fail("the bundle's VERSION is the running version");
  const fs::path target = versions_dir / std::string(text);
  if (!platform::is_existing_file(partial / "ternvale-hub")) {
    return fail("the bundle has no ternvale-hub program");
  }
  // File contents were synced as they were written. The folders follow before the rename, so that
  // after a power cut the final name does not stand for a half-stored version. A subfolder that
  // fails to sync is tolerated, the partial folder itself is not.
  for (const fs::path& d : u.dirs) (void)sync_path(partial / d, O_RDONLY | O_DIRECTORY);
  if (auto ok = sync_path(partial, O_RDONLY | O_DIRECTORY); !ok) return fail(ok.error());

  // rename cannot replace a folder that has contents, so an old copy goes first. If removing it
  // fails, the rename reports the problem.
  fs::remove_all(target, ec);
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("moving the new version into place failed: {}", std::strerror(errno)));
  }
  (void)sync_path(versions_dir, O_RDONLY | O_DIRECTORY);
  return target;
}

}  // namespace

std::expected<fs::path, std::string> unpack_bundle(std::string_view archive,
                                                   const fs::path& versions_dir,
                                                   std::string_view version,
                                                   const UnpackLimits& limits) {
  return unpack_to_version(archive, versions_dir, version, {}, limits);
}

std::expected<fs::path, std::string> unpack_stamped_bundle(std::string_view archive,
                                                           const fs::path& versions_dir,
                                                           std::string_view running_version,
                                                           const UnpackLimits& limits) {
  // The version is unknown until the bundle is unpacked, so the partial folder gets the neutral
  // name "bundle.partial-<pid>".
  return unpack_to_version(archive, versions_dir, std::nullopt, running_version, limits);
}

}  // namespace hub::update
