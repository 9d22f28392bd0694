#include "app/test/soak/clock_step.hpp"

#include <fmt/format.h>

#include <fstream>

namespace hub::soak {

namespace fs = std::filesystem;

namespace {

// Debian's multi-threaded build of the library (the hub runs many threads).
std::optional<fs::path> find_library() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime",
                          "/usr/lib/aarch64-linux-gnu/faketime", "/usr/lib/faketime"}) {
    const fs::path p = fs::path(dir) / "libfaketimeMT.so.1";
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace

ClockStep::ClockStep(const fs::path& dir) : library_(find_library()), file_(dir / "faketime.rc") {
  set(std::chrono::seconds(0));
}

std::optional<std::string> ClockStep::unavailable() const {
  if (library_) return std::nullopt;
  return "libfaketime is not installed (scripts/deps.sh installs it)";
}

std::vector<std::pair<std::string, std::string>> ClockStep::env() const {
  if (!library_) return {};
  return {{"LD_PRELOAD", library_->string()},
          {"FAKETIME_TIMESTAMP_FILE", file_.string()},
          // Wall clock only: timers, back-offs and limits run on the monotonic clock.
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          // Read again once a second: a step lands within a second, without a file read on
          // every clock read.
          {"FAKETIME_CACHE_DURATION", "1"}};
}

void ClockStep::set(std::chrono::seconds offset) {
  offset_ = offset;
  // Through a sibling and a rename: a reader never sees half a line.
  const fs::path next = fs::path(file_).concat(".next");
  std::ofstream(next, std::ios::trunc) << fmt::format("{:+d}\n", offset.count());
  std::error_code ec;
  fs::rename(next, file_, ec);
}

void ClockStep::release(int pid) {
  if (pid <= 0) return;
  std::error_code ec;
  fs::remove(fmt::format("/dev/shm/faketime_shm_{}", pid), ec);
  fs::remove(fmt::format("/dev/shm/sem.faketime_sem_{}", pid), ec);
}

}  // namespace hub::soak
