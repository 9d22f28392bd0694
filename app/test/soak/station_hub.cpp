/*
 * Runs the hub as a child process on a fixed home and port, and measures it from outside. start()
 * spawns it and probes the port; kill_hard() and stop() end it, and since the home stays, the next
 * start() finds the data the last process left. sample_process() needs only a pid: it reads that
 * process's /proc entries, and collects the children's pids and pipes first so that it can sort
 * the descriptors by them.
 */
#include "app/test/soak/station_hub.hpp"

#include <csignal>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "app/test/soak/fd_table.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/ws_client.hpp"

namespace hub::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The number after `key` on the first line that starts with it, in KiB or a count.
long field_of(const fs::path& file, std::string_view key) {
  std::istringstream in(proc_text(file));
  long sum = 0;
  for (std::string line; std::getline(in, line);) {
    // stol skips the blanks after the key and stops at the unit, so "VmRSS:   5120 kB" adds 5120.
    // A key that no line starts with gives 0.
    if (line.starts_with(key)) sum += std::stol(line.substr(key.size()));
  }
  return sum;
}

// What the live children of `pid` hold: their pids, and their pipes by link text
// ("pipe:[inode]").
struct Children {
  std::set<std::string> pids, pipes;
};

Children children_of(int pid) {
  Children out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text(e.path() / "stat");
    // The command name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are read from after the last one: "812 (a) b) S 700" gives state S and parent 700.
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != pid) {
      continue;
    }
    out.pids.insert(name);
    // A process can end between the listing and this look; with the error code its missing
    // directory is an empty range and not an exception.
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      // Both ends of a pipe show the same inode, so this text also matches the descriptor at the
      // hub's end.
      if (target.starts_with("pipe:")) out.pipes.insert(target);
    }
  }
  return out;
}

// A descriptor of the hub that belongs to one of its live children: a pipe to it, or its pidfd.
bool held_for_child(const fs::path& proc, const fs::path& fd, const Children& children) {
  std::error_code ec;
  const std::string target = fs::read_symlink(fd, ec).string();
  if (children.pipes.contains(target)) return true;
  if (target != "anon_inode:[pidfd]") return false;
  std::istringstream info(proc_text(proc / "fdinfo" / fd.filename()));
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("Pid:")) {
      // Position 4 is just past the colon. A pid that is not among the children gives false, so a
      // pidfd left from an ended child counts as the hub's own.
      return children.pids.contains(line.substr(line.find_first_not_of(" \t", 4)));
    }
  }
  return false;
}

}  // namespace

std::uintmax_t tree_bytes(const fs::path& dir) {
  std::uintmax_t sum = 0;
  std::error_code ec;
  // An error, such as a directory removed during the walk, ends the loop with the sum so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) sum += it->file_size(ignored);
  }
  return sum;
}

std::optional<ProcSample> sample_process(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (!fs::exists(proc / "status", ec)) return std::nullopt;
  // minute, data_bytes and starts keep their defaults here, since the pid alone does not tell
  // them.
  ProcSample s;
  s.private_kib = field_of(proc / "smaps_rollup", "Private_Clean:") +
                  field_of(proc / "smaps_rollup", "Private_Dirty:");
  s.rss_kib = field_of(proc / "status", "VmRSS:");
  s.anon_kib = field_of(proc / "status", "RssAnon:");
  s.threads = field_of(proc / "status", "Threads:");
  const Children children = children_of(pid);
  s.children = static_cast<long>(children.pids.size());
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Each descriptor goes into exactly one of the two counts; one whose link cannot be read
    // matches no child and lands in fds.
    ++(held_for_child(proc, it->path(), children) ? s.child_fds : s.fds);
  }
  return s;
}

StationHub::StationHub(std::string program, fs::path home, std::uint16_t port,
                       std::vector<std::pair<std::string, std::string>> env,
                       std::optional<fs::path> ca_pem)
    : program_(std::move(program)),
      home_(std::move(home)),
      port_(port),
      env_(std::move(env)),
      ca_pem_(std::move(ca_pem)) {}

StationHub::~StationHub() {
  // This runs before the members are destroyed, so runtime_ can still drive the wait inside
  // stop().
  if (process_ && !process_->exit_status()) stop();
}

bool StationHub::start(std::chrono::seconds limit) {
  hub::rt::ProcessOptions o;
  o.argv = ca_pem_ ? hub::testing::with_ca_store(*ca_pem_, {program_})
                   : std::vector<std::string>{program_};
  o.env = {{"APPDATA", appdata().string()},
           {"HOME", (home_ / "home").string()},
           {"TERNVALE_WS_PORT", std::to_string(port_)}};
  o.env.insert(o.env.end(), env_.begin(), env_.end());
  auto p = hub::rt::Process::spawn(runtime_.executor(), o);
  if (!p) return false;
  process_.emplace(std::move(*p));
  // Counts every spawned process, also one whose port never answers.
  ++starts_;
  started_at_ = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An early exit ends the wait at once. When the limit passes instead, the process is still
  // running and stays in process_, so stop() or kill_hard() can end it after a false return.
  while (std::chrono::steady_clock::now() < deadline && !process_->exit_status()) {
    if (auto c = hub::testing::SimpleWsClient::connect(port_, 2s)) {
      (void)c->close(2s);
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

void StationHub::kill_hard() {
  if (!process_ || process_->exit_status()) return;
  process_->signal(SIGKILL);
  // Waiting here means the old process has ended before a following start() uses the same port and
  // data.
  runtime_.block_on(process_->wait());
}

std::string StationHub::stop() {
  if (!process_) return "not started";
  // A process that has already ended, for instance by kill_hard(), gets no signal; its recorded
  // status is returned.
  if (auto done = process_->exit_status()) return done->to_text();
  return runtime_.block_on(process_->stop(20s)).to_text();
}

int StationHub::pid() const { return process_ ? process_->pid() : -1; }

std::uintmax_t StationHub::data_bytes() const {
  // These lie under the two roots that start() hands the hub as APPDATA and HOME.
  return tree_bytes(appdata()) + tree_bytes(home_ / "home" / ".ternvale-hub");
}

std::string StationHub::stderr_tail() const { return process_ ? process_->stderr_tail() : ""; }

}  // namespace hub::soak
