#pragma once
// The ffmpeg children of a hub process, read from /proc, for the recording end-to-end tests.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "app/test/running_hub.hpp"

namespace hub::app::test {

// The ffmpeg processes whose parent is `pid`.
inline std::set<int> ffmpeg_children(int pid) {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    if (ppid == pid && stat.find("(ffmpeg)") != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

// Gone, or a zombie no one has reaped yet: either way it holds no camera.
inline bool ended(int pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// The child ffmpeg that writes segments (the others take snapshots); 0 when there is none.
inline int segment_writer(int pid) {
  for (int child : ffmpeg_children(pid)) {
    std::string cmdline = read_all("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline.find("-segment_time") != std::string::npos) return child;
  }
  return 0;
}

}  // namespace hub::app::test
