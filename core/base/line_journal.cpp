#include "core/base/line_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/platform/fs.hpp"

namespace hub::base {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

JournalFiles::JournalFiles(std::filesystem::path main, std::filesystem::path drops,
                           std::filesystem::path companion)
    : main_(std::move(main)), drops_(std::move(drops)), companion_(std::move(companion)) {}

JournalFiles::~JournalFiles() {
  if (held_fd_ >= 0) ::close(held_fd_);
}

bool JournalFiles::unchanged() const {
  return known_ && file_stamp(main_) == main_stamp_ && file_stamp(drops_) == drops_stamp_;
}

void JournalFiles::hold_main() {
  if (held_fd_ >= 0) ::close(held_fd_);
  held_fd_ = ::open(main_.c_str(), O_RDONLY | O_CLOEXEC);
}

void JournalFiles::remember_stamps() {
  main_stamp_ = file_stamp(main_);
  drops_stamp_ = file_stamp(drops_);
}

void JournalFiles::adopt(std::optional<FileStamp> main_stamp, bool appendable, std::size_t dead) {
  hold_main();
  main_stamp_ = main_stamp;
  drops_stamp_ = file_stamp(drops_);
  // Written between the stat and the read: read again at the next use.
  known_ = main_stamp_ == file_stamp(main_);
  // A missing file is appended to from nothing.
  appendable_ = appendable && (main_stamp_.has_value() || !drops_stamp_.has_value());
  dead_ = dead;
}

bool JournalFiles::rewrite_due(std::size_t live, std::size_t removed) const {
  return !known_ || !appendable_ || dead_ + removed > live;
}

std::expected<void, JournalWriteError> JournalFiles::append_lines(std::string_view lines) {
  const std::uint64_t size = main_stamp_ ? main_stamp_->size : 0;
  if (auto r = platform::append_to_file(main_, lines, size, true); !r) {
    known_ = false;
    return std::unexpected(JournalWriteError{false, std::move(r.error())});
  }
  if (!main_stamp_) hold_main();
  remember_stamps();
  return {};
}

std::expected<void, JournalWriteError> JournalFiles::append_drops(std::string_view lines,
                                                                  std::size_t count) {
  const std::uint64_t size = drops_stamp_ ? drops_stamp_->size : 0;
  // Unsynced: a drop lost to a power cut only brings its entry back.
  if (auto r = platform::append_to_file(drops_, lines, size, false); !r) {
    known_ = false;
    return std::unexpected(JournalWriteError{false, std::move(r.error())});
  }
  dead_ += count;
  remember_stamps();
  return {};
}

std::expected<void, JournalWriteError> JournalFiles::rewrite(std::string_view text) {
  // The lines about to go may be all that vouches for what the companion says.
  if (!companion_.empty()) (void)platform::sync_file(companion_);
  auto r = platform::replace_file(main_, text);
  if (!r) {
    known_ = false;
    return std::unexpected(
        JournalWriteError{r.error().step == platform::ReplaceError::Step::Rename, r.error().cause});
  }
  // Only once the new file is in place: until then the drops still name what the old holds.
  std::error_code ignored;
  std::filesystem::remove(drops_, ignored);
  hold_main();
  remember_stamps();
  known_ = true;
  appendable_ = true;
  dead_ = 0;
  return {};
}

}  // namespace hub::base
