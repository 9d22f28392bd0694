#include "core/base/log_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/base/log.hpp"

namespace hub::log {
namespace {

constexpr char kLogName[] = "hub.log";
constexpr char kParkingName[] = ".hub-log-rotate.tmp";

std::error_code last_error() { return {errno, std::system_category()}; }

int open_append(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// An empty file takes any line, however long.
bool fits(std::uint64_t written, std::uint64_t n, std::uint64_t limit) {
  return written == 0 || (written <= limit && n <= limit - written);
}

// Writes the line whose room is counted already; what did not reach the file is given back.
std::expected<std::size_t, std::error_code> write_counted(int fd, std::string_view bytes,
                                                          std::atomic<std::uint64_t>& written) {
  std::size_t done = 0;
  const std::error_code err = write_all(fd, bytes, done);
  if (done < bytes.size()) written.fetch_sub(bytes.size() - done);
  if (err) return std::unexpected(err);
  return done;
}

}  // namespace

LogFileState::LogFileState(std::filesystem::path dir, int fd, std::uint64_t written,
                           std::uint64_t limit)
    : dir_(std::move(dir)), fd_(fd), written_(written), limit_(limit) {}

LogFileState::~LogFileState() { ::close(fd_); }

std::uint64_t LogFileState::bytes_written() const { return written_.load(); }

void LogFileState::rotate_locked() {
  // Lines keep going to the parking file while the names move, so none is written into a
  // file that is being renamed.
  const auto parking = dir_ / kParkingName;
  if (int fd = open_append(parking); fd >= 0) {
    ::close(fd_);
    fd_ = fd;
  }
  rotate_hub_logs(dir_, kLogKeptFiles);
  ::unlink(parking.c_str());
  reopen_pending_ = true;
  if (int fd = open_append(dir_ / kLogName); fd >= 0) {
    ::close(fd_);
    fd_ = fd;
    written_ = 0;
    reopen_pending_ = false;
  }
}

void LogFileState::reopen_locked() {
  // Only hub.log is opened again: the copies have already moved once for this rotation, and
  // moving them on every line would drop every older copy.
  if (int fd = open_append(dir_ / kLogName); fd >= 0) {
    ::close(fd_);
    fd_ = fd;
    written_ = size_of(fd);
    reopen_pending_ = false;
  }
}

std::expected<std::shared_ptr<LogFileState>, std::error_code> open_hub_log(
    const std::filesystem::path& dir, std::uint64_t limit) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  int fd = open_append(dir / kLogName);
  if (fd < 0) return std::unexpected(last_error());
  return std::make_shared<LogFileState>(dir, fd, size_of(fd), limit);
}

std::expected<std::size_t, std::error_code> write_hub_log(LogFileState& state,
                                                          std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  {
    // Lines from several threads go out side by side. Each takes its room in the count before
    // its write, so lines written together never take the file past the limit.
    std::shared_lock lock(state.mu_);
    if (!state.reopen_pending_) {
      std::uint64_t w = state.written_.load();
      while (fits(w, n, state.limit_)) {
        if (state.written_.compare_exchange_weak(w, w + n)) {
          return write_counted(state.fd_, bytes, state.written_);
        }
      }
    }
  }
  std::unique_lock lock(state.mu_);
  if (state.reopen_pending_) state.reopen_locked();
  if (!state.reopen_pending_ && !fits(state.written_.load(), n, state.limit_)) {
    state.rotate_locked();
  }
  // What reached the file counts, even when the rest of the line failed.
  state.written_.fetch_add(n);
  return write_counted(state.fd_, bytes, state.written_);
}

std::error_code write_all(int fd, std::string_view bytes, std::size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (w == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(w);
  }
  return {};
}

void rotate_hub_logs(const std::filesystem::path& dir, std::size_t kept) {
  if (kept <= 1) return;
  auto numbered = [&](std::size_t n) {
    return dir / (std::string(kLogName) + "." + std::to_string(n));
  };
  ::unlink(numbered(kept - 1).c_str());
  for (std::size_t n = kept - 1; n-- > 1;) {
    ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  }
  ::rename((dir / kLogName).c_str(), numbered(1).c_str());
}

}  // namespace hub::log
