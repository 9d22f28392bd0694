#pragma once
// Shell commands, the processes running a program, and waits, for the tests that install the
// hub and let it update itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace hub::app::test {

inline void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A path quoted for sh.
inline std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The pids of the processes running `program`.
inline std::set<int> pids_running(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  std::set<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ignored);
    if (!ignored && exe == fs::weakly_canonical(program, ignored)) pids.insert(std::stoi(name));
  }
  return pids;
}

// Waits up to `limit` for `pred`.
template <typename Pred>
bool within(std::chrono::seconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

}  // namespace hub::app::test
