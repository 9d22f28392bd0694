#include "app/test/soak/station_hub.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/ca_store_launcher.hpp"
#include "testing/ws_client.hpp"

namespace hub::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The number after `key` on the first line that starts with it, in KiB or a count.
long field_of(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  long sum = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) sum += std::stol(line.substr(key.size()));
  }
  return sum;
}

}  // namespace

std::uintmax_t tree_bytes(const fs::path& dir) {
  std::uintmax_t sum = 0;
  std::error_code ec;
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
  ProcSample s;
  s.private_kib = field_of(proc / "smaps_rollup", "Private_Clean:") +
                  field_of(proc / "smaps_rollup", "Private_Dirty:");
  s.rss_kib = field_of(proc / "status", "VmRSS:");
  s.anon_kib = field_of(proc / "status", "RssAnon:");
  s.threads = field_of(proc / "status", "Threads:");
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++s.fds;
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
  ++starts_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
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
  runtime_.block_on(process_->wait());
}

std::string StationHub::stop() {
  if (!process_) return "not started";
  if (auto done = process_->exit_status()) return done->to_text();
  return runtime_.block_on(process_->stop(20s)).to_text();
}

int StationHub::pid() const { return process_ ? process_->pid() : -1; }

std::uintmax_t StationHub::data_bytes() const {
  return tree_bytes(appdata()) + tree_bytes(home_ / "home" / ".ternvale-hub");
}

std::string StationHub::stderr_tail() const { return process_ ? process_->stderr_tail() : ""; }

}  // namespace hub::soak
