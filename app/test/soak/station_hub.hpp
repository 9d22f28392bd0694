#pragma once
// The Release hub under the soak: started with its own home, killed with SIGKILL and started
// again on the same data, and sampled from /proc.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"

namespace hub::soak {

// One look at the hub process.
struct ProcSample {
  double minute = 0;     // since the soak began
  long private_kib = 0;  // Private_Clean + Private_Dirty of smaps_rollup
  long rss_kib = 0;      // VmRSS
  long anon_kib = 0;     // RssAnon: what no other process's mapping of a file can share
  // Entries of /proc/<pid>/fd but those held for its live children (their pipes and pidfds):
  // the cameras' ffmpeg runs come and go with their streams and with the vision sync's 30 s
  // cycle after a start; one left open for a child that ended still counts.
  long fds = 0;
  long child_fds = 0;
  long children = 0;              // live child processes
  long threads = 0;               // Threads of /proc/<pid>/status
  std::uintmax_t data_bytes = 0;  // the hub's data directory and log directory
  int starts = 0;                 // hub processes started up to this sample
};

// The total size of the regular files under `dir` (0 when it is missing).
std::uintmax_t tree_bytes(const std::filesystem::path& dir);
// The figures of process `pid`; none once it is gone.
std::optional<ProcSample> sample_process(int pid);

class StationHub {
 public:
  StationHub(std::string program, std::filesystem::path home, std::uint16_t port,
             std::vector<std::pair<std::string, std::string>> env,
             std::optional<std::filesystem::path> ca_pem);
  ~StationHub();

  // Starts a process and waits until its port takes a WebSocket connection.
  bool start(std::chrono::seconds limit = std::chrono::seconds(60));
  // SIGKILL, and waits for the end.
  void kill_hard();
  // SIGTERM and waits; the exit status text.
  std::string stop();
  int pid() const;
  int starts() const { return starts_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  std::uint16_t port() const { return port_; }
  std::filesystem::path appdata() const { return home_ / "appdata"; }
  std::filesystem::path config_path() const { return appdata() / "TernvaleHub" / "config.toml"; }
  std::filesystem::path log_path() const { return home_ / "home" / ".ternvale-hub" / "hub.log"; }
  // What the hub keeps: its application data and its logs.
  std::uintmax_t data_bytes() const;
  std::string stderr_tail() const;

 private:
  std::string program_;
  std::filesystem::path home_;
  std::uint16_t port_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::filesystem::path> ca_pem_;
  hub::rt::Runtime runtime_{1, 1};
  std::optional<hub::rt::Process> process_;
  int starts_ = 0;
  std::chrono::steady_clock::time_point started_at_{};
};

}  // namespace hub::soak
