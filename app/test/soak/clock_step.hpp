#pragma once
// A wall-clock step for the hub alone: libfaketime preloaded into it shifts what the hub reads
// of the wall clock by the offset in a file the soak rewrites; the monotonic clock and the
// machine's own clock stay as they are.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hub::soak {

class ClockStep {
 public:
  // The offset file goes in `dir`; it starts at no shift.
  explicit ClockStep(const std::filesystem::path& dir);

  // Why the step cannot be made (libfaketime is missing); nothing when it can.
  std::optional<std::string> unavailable() const;
  // What the hub's environment needs for the shift (empty when unavailable).
  std::vector<std::pair<std::string, std::string>> env() const;
  // The hub's wall clock runs `offset` from the real one, from the next read of the file on.
  void set(std::chrono::seconds offset);
  std::chrono::seconds offset() const { return offset_; }
  // Removes what the library made in /dev/shm for process `pid`, once it has ended: the library
  // leaves it behind when the process that made it was killed or exec'd into another program.
  static void release(int pid);

 private:
  std::optional<std::filesystem::path> library_;
  std::filesystem::path file_;
  std::chrono::seconds offset_{0};
};

}  // namespace hub::soak
