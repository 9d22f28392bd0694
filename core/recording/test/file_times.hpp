#pragma once
// Test files of a given size and last-write time.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/mp4_stand_in.hpp"

namespace hub::recording::test {

inline void set_modified(const std::filesystem::path& p,
                         std::chrono::system_clock::time_point modified) {
  // utimensat takes whole seconds and the remaining nanoseconds apart: 1.5 s after the epoch
  // becomes {1, 500000000}. UTIME_OMIT leaves the access time as it is.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns.count() / 1'000'000'000),
                              static_cast<long>(ns.count() % 1'000'000'000)}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline void write_file(const std::filesystem::path& p, std::size_t size,
                       std::chrono::system_clock::time_point modified) {
  // The temporary stream is flushed and closed at the end of this statement, before the time is
  // set.
  std::ofstream(p, std::ios::binary) << std::string(size, 'v');
  set_modified(p, modified);
}

// A segment whose container a join accepts: `seconds` long, `size` bytes.
inline void write_segment(const std::filesystem::path& p, std::uint32_t seconds, std::size_t size,
                          std::chrono::system_clock::time_point modified) {
  std::ofstream(p, std::ios::binary) << hub::testing::mp4_stand_in(seconds, size);
  set_modified(p, modified);
}

}  // namespace hub::recording::test
