#pragma once
// Test files of a given size and last-write time.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace hub::recording::test {

inline void write_file(const std::filesystem::path& p, std::size_t size,
                       std::chrono::system_clock::time_point modified) {
  std::ofstream(p, std::ios::binary) << std::string(size, 'v');
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns.count() / 1'000'000'000),
                              static_cast<long>(ns.count() % 1'000'000'000)}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace hub::recording::test
