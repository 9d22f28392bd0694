#pragma once
// The writer behind hub.log: appends whole lines with one write each and rotates the file
// (hub.log -> hub.log.1 .. hub.log.4) before a line would take it past its size limit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <system_error>

namespace hub::log {

// The state of the log writer, one per process, shared by the file output.
class LogFileState {
 public:
  LogFileState(std::filesystem::path dir, int fd, std::uint64_t written, std::uint64_t limit);
  ~LogFileState();
  LogFileState(const LogFileState&) = delete;
  LogFileState& operator=(const LogFileState&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t limit() const { return limit_; }
  // Bytes in the current hub.log as far as the writer knows.
  std::uint64_t bytes_written() const;

 private:
  friend std::expected<std::size_t, std::error_code> write_hub_log(LogFileState& state,
                                                                   std::string_view bytes);
  void rotate_locked();
  void reopen_locked();

  // Shared while a line is written (appends need no turn of their own), exclusive while the
  // file changes: a rotation, a reopening.
  mutable std::shared_mutex mu_;
  const std::filesystem::path dir_;
  int fd_;  // hub.log, or the parking file while hub.log cannot be opened again
  std::atomic<std::uint64_t> written_;
  const std::uint64_t limit_;
  bool reopen_pending_ = false;  // the last rotation could not open a new hub.log
};

// Creates dir, opens (or creates) dir/hub.log for appending and takes its size as the count.
std::expected<std::shared_ptr<LogFileState>, std::error_code> open_hub_log(
    const std::filesystem::path& dir, std::uint64_t limit);

// Appends bytes whole to the current file, rotating first when they would pass the limit.
std::expected<std::size_t, std::error_code> write_hub_log(LogFileState& state,
                                                          std::string_view bytes);

// Writes all of bytes to fd, repeating partial and interrupted writes; a write of zero bytes
// is an error. done receives what reached the file either way.
std::error_code write_all(int fd, std::string_view bytes, std::size_t& done);

// Drops hub.log.<kept-1>, moves every hub.log.N up by one and hub.log to hub.log.1; every
// failing step is skipped.
void rotate_hub_logs(const std::filesystem::path& dir, std::size_t kept);

}  // namespace hub::log
