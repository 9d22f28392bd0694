#pragma once
// One hub per data directory: an exclusive flock on a lock file there, and a Unix socket beside
// it through which a second launch wakes the first.
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

namespace hub::shell {

inline constexpr const char* kInstanceLockName = "ternvale-hub.lock";
inline constexpr const char* kInstanceSocketName = "ternvale-hub.sock";

// The claim of the running instance: holds the lock and a listening socket until it goes.
class InstanceGuard {
 public:
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~InstanceGuard();
  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;
  InstanceGuard(const InstanceGuard&) = delete;

  // Non-blocking listening socket; readable when a later launch knocked.
  int wake_fd() const { return listen_fd_; }
  // Accepts and drains every pending knock; returns how many there were.
  int take_wakes();

 private:
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

// Another instance holds the lock; it was told to show its window (or could not be reached).
struct AlreadyRunning {
  bool woken = false;
};

// Takes the lock in `dir` (created when missing) and starts listening, or knocks on the
// running instance. An error text when the lock file cannot be opened.
std::expected<std::variant<InstanceGuard, AlreadyRunning>, std::string> claim_single_instance(
    const std::filesystem::path& dir);

}  // namespace hub::shell
