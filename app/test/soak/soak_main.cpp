// The soak: the Release hub at a station's steady work for a given number of minutes, with
// recording switched off and on and then faults on a schedule in its first half, and the
// report of what was lost, doubled or leaked.
// Usage: soak_driver MINUTES [--segments DIR] [--segments-cap BYTES] [--work KINDS] [--no-faults]
//        [--log-out FILE]
// SOAK_VISION_PHASE_SECONDS sets how long each vision picture lasts (a day: no occlusion events,
// to tell the hub's growth with events from that without).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "app/test/soak/clock_step.hpp"
#include "app/test/soak/fd_table.hpp"
#include "app/test/soak/soak_recording.hpp"
#include "app/test/soak/soak_station.hpp"
#include "app/test/soak/soak_tally.hpp"
#include "app/test/soak/soak_vision.hpp"
#include "app/test/soak/station_hub.hpp"
#include "app/test/soak/station_peer.hpp"
#include "app/test/soak/tcp_gate.hpp"
#include "core/base/config.hpp"
#include "core/base/rfc3339.hpp"
#include "testing/ca_store_launcher.hpp"
#include "testing/fake_diag_api.hpp"
#include "testing/fake_wes_ingest.hpp"
#include "testing/rtsp_server.hpp"
#include "testing/temp_env.hpp"
#include "testing/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::soak::Tally;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnonKey = "soak-anon-key-5c3e";

struct Options {
  double minutes = 30;
  std::optional<fs::path> segments;  // a small filesystem of its own, for the disk-full fault
  std::uintmax_t segments_cap = 0;
  std::optional<fs::path> log_out;  // where the hub's log is copied at the end
  // What work runs (all of "label,document,cloud,weights,recording,vision" by default), and
  // whether faults do.
  std::string work = "label,document,cloud,weights,recording,vision";
  bool faults = true;
  bool does(std::string_view kind) const { return work.find(kind) != std::string::npos; }
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--segments" && i + 1 < argc) {
      o.segments = argv[++i];
    } else if (a == "--segments-cap" && i + 1 < argc) {
      o.segments_cap = std::stoull(argv[++i]);
    } else if (a == "--work" && i + 1 < argc) {
      o.work = argv[++i];
    } else if (a == "--log-out" && i + 1 < argc) {
      o.log_out = argv[++i];
    } else if (a == "--no-faults") {
      o.faults = false;
    } else if (!a.empty() && a[0] != '-') {
      o.minutes = std::stod(a);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// A row's creation time: the soak's own clock, in the form PostgREST gives.
std::string created_at(Clock::duration since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return fmt::format("2026-01-01T{:02}:{:02}:{:02}.{:03}Z", ms / 3600000, ms / 60000 % 60,
                     ms / 1000 % 60, ms % 1000);
}

hub::base::ScaleEntry scale_entry(std::string id, const fs::path& link) {
  hub::base::ScaleEntry e;
  e.device_id = std::move(id);
  e.name = "Scale " + e.device_id;
  e.port = link.string();
  e.protocol = "generic_ascii";
  return e;
}

// Fills `dir` until its filesystem has no room; the filler's path.
fs::path fill_disk(const fs::path& dir) {
  const fs::path filler = dir / "filler.bin";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string block(1 << 20, 'f');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  // The last partial block too.
  while (fd >= 0 && ::write(fd, block.data(), 4096) > 0) {
  }
  if (fd >= 0) ::close(fd);
  return filler;
}

// Segments in `dir`, how many ffprobe reads, and how many were written after `since`.
std::tuple<long, long, long> probe_segments(const fs::path& dir, fs::file_time_type since) {
  long all = 0, readable = 0, late = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("seg-") || e.path().extension() != ".mp4") continue;
    ++all;
    std::error_code ignored;
    if (fs::last_write_time(e.path(), ignored) > since) ++late;
    const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                            e.path().string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) ++readable;
  }
  return {all, readable, late};
}

class Soak {
 public:
  explicit Soak(Options o) : o_(std::move(o)) {}
  int run();

 private:
  bool set_up();
  void sample();
  void cloud_job(bool cut_notification = false);
  void wes_job();
  void fetch_request();
  void collect_fetches();
  void collect_wes_events();
  void collect_cloud_rows();
  bool rows_in_hand() const;
  void collect_diag_events();
  void fault(const std::string& name, const std::function<void()>& begin,
             const std::function<void()>& end, Clock::duration length, Clock::duration slot);
  void work_for(Clock::duration d);
  std::pair<hub::soak::FdTable, long> settle(Clock::duration d);
  std::map<std::uint16_t, std::string> peers() const;
  double minute() const {
    return std::chrono::duration<double, std::ratio<60>>(Clock::now() - began_).count();
  }
  bool restart();
  void run_faults(Clock::duration total);
  void step_clock(Clock::duration slot);
  void switch_recording(Clock::duration total);
  void settle_cameras();

  Options o_;
  Tally tally_;
  hub::testing::TempDir work_;
  hub::testing::FakeCloud cloud_;
  hub::testing::FakeRealtime realtime_{cloud_};
  hub::testing::FakeDiagApi diag_{cloud_};
  hub::testing::FakeWesIngest wes_{cloud_};
  hub::soak::TcpGate gate_{cloud_.port()};
  hub::soak::ClockStep clock_step_{work_.path()};
  // The recording camera, behind a gate of its own for the stream cut.
  hub::rt::Runtime camera_runtime_{1, 1};
  hub::testing::RtspTestServer camera_{camera_runtime_.executor()};
  hub::soak::TcpGate camera_gate_{camera_.port()};
  hub::soak::StationDevices devices_;
  fs::path segments_;
  std::unique_ptr<hub::soak::StationHub> hub_;
  std::unique_ptr<hub::soak::RecordingSwitch> recording_;
  std::unique_ptr<hub::soak::VisionCameras> vision_;
  fs::path vision_outbox_;
  std::string token_;
  std::string label_b_row_;
  std::string hub_row_;
  std::unique_ptr<hub::soak::PrintSender> sender_;
  std::unique_ptr<hub::soak::WeightStreams> weights_;
  Clock::time_point began_;
  fs::file_time_type steady_at_;
  std::chrono::system_clock::time_point steady_wall_;
  Clock::time_point next_sample_, next_cloud_job_;
  Clock::duration sample_every_{60s};
  std::optional<hub::soak::ProcSample> settled_;  // the hub before the first fault, cameras up
  hub::soak::FdTable settled_fds_;
  long cloud_jobs_ = 0;
  long wes_jobs_ = 0;
  long fetches_ = 0;
};

bool Soak::set_up() {
  cloud_.create_table("lumaroks");
  cloud_.create_table("devices");
  cloud_.create_table("print_jobs");
  cloud_.create_table("wes_device_jobs");
  cloud_.create_table("wes_automation_pauses");
  hub::testing::create_recording_tables(cloud_);
  cloud_.require_api_key(std::string(kAnonKey));
  devices_.cupsd.add_queue("office");
  for (int i = 1; i <= 2; ++i) {
    devices_.scales.push_back(
        std::make_unique<hub::soak::LinkedScale>(work_.path() / fmt::format("scale-{}", i)));
  }
  segments_ = o_.segments.value_or(work_.path() / "segments");
  fs::create_directories(segments_);

  hub::base::HubConfig config;
  config.scales = {scale_entry("scale-1", devices_.scales[0]->link()),
                   scale_entry("scale-2", devices_.scales[1]->link())};
  config.cratescope = hub::base::default_cratescope_section();
  config.cratescope.enabled = true;
  if (camera_.port() == 0) {
    std::fprintf(stderr, "the RTSP camera did not start: %s\n", camera_.error().c_str());
    return false;
  }
  config.cratescope.source_type = "rtsp";
  config.cratescope.device = fmt::format("rtsp://127.0.0.1:{}/cam", camera_gate_.port());
  config.cratescope.width = 320;
  config.cratescope.height = 240;
  config.cratescope.fps = 10;
  config.cratescope.segment_seconds = 10;
  config.cratescope.segments_dir = segments_.string();
  config.cratescope.disk_cap_gb = 1;
  // The diagnostics API of the warehouse application, behind the same gate.
  config.cloud.api_base = gate_.base_url();
  if (o_.does("vision")) {
    // Covered on a schedule: few enough events an hour for the event-rate guard.
    auto phase = std::max(25s, std::chrono::seconds(static_cast<long>(o_.minutes * 60 / 16)));
    if (const char* v = std::getenv("SOAK_VISION_PHASE_SECONDS"); v && std::atol(v) > 0) {
      phase = std::chrono::seconds(std::atol(v));
    }
    vision_ = std::make_unique<hub::soak::VisionCameras>(camera_runtime_.executor(), phase);
    if (const std::string why = vision_->error(); !why.empty()) {
      std::fprintf(stderr, "the vision cameras did not start: %s\n", why.c_str());
      return false;
    }
    hub::soak::VisionCameras::configure(config);
  }
  const fs::path home = work_.path() / "hub";
  fs::create_directories(home / "appdata" / "TernvaleHub");
  std::ofstream(home / "appdata" / "TernvaleHub" / "config.toml")
      << *hub::base::serialize_hub_config(config);

  const fs::path pem = work_.path() / "store.pem";
  if (!hub::testing::write_system_bundle_with(pem, cloud_.ca_pem())) return false;
  fs::create_directories(work_.path() / "run");
  std::vector<std::pair<std::string, std::string>> env = {
      {"CUPS_SERVER", devices_.cupsd.server()},
      {"XDG_RUNTIME_DIR", (work_.path() / "run").string()},
      {"COMPUTERNAME", "soak-station"},
      {"LUMAROK_WES_CLAIM_ENABLED", "1"}};
  for (auto& v : clock_step_.env()) env.push_back(std::move(v));
  hub_ = std::make_unique<hub::soak::StationHub>(SOAK_HUB_EXECUTABLE, home,
                                                 hub::testing::free_tcp_port(), env, pem);
  recording_ = std::make_unique<hub::soak::RecordingSwitch>(*hub_, segments_);
  vision_outbox_ = hub_->appdata() / "TernvaleHub" / "vision-detect" / "outbox.jsonl";
  if (!hub_->start()) {
    std::ifstream log(hub_->log_path());
    std::string text((std::istreambuf_iterator<char>(log)), {});
    if (text.size() > 3000) text.erase(0, text.size() - 3000);
    std::fprintf(stderr, "the hub did not start: %s\nits log ends:\n%s\n",
                 hub_->stderr_tail().c_str(), text.c_str());
    return false;
  }
  auto client = hub::testing::SimpleWsClient::connect(hub_->port(), 10s);
  if (!client) return false;
  std::ifstream in(hub_->config_path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto saved = hub::base::parse_hub_config_toml(text);
  if (!saved) return false;
  const json pair = {
      {"id", "pair"}, {"action", "hub.pair"}, {"params", {{"code", saved->hub.pairing_code}}}};
  const auto reply = client->request("pair", pair.dump(), 10s);
  if (!reply) return false;
  token_ = json::parse(*reply)["data"].value("token", "");
  hub::soak::StationPeer peer(hub_->port(), token_, [](const json&) {});
  const std::vector<std::tuple<std::string, std::string, std::string>> printers = {
      {hub::soak::net_id(devices_.label_a), "Label A", "label"},
      {hub::soak::net_id(devices_.label_b), "Label B", "label"},
      {hub::soak::net_id(devices_.resetting), "Label Resetting", "label"},
      {hub::soak::net_id(devices_.stalled), "Label Stalled", "label"},
      {"spooler:office", "Office", "document"}};
  for (const auto& [id, name, kind] : printers) {
    auto r = peer.call("device.register", {{"device_id", id}, {"name", name}, {"kind", kind}});
    if (!r || !r->value("ok", false)) return false;
  }
  const auto bound = peer.call("hub.cloud_bind", {{"supabase_url", gate_.base_url()},
                                                  {"supabase_anon_key", kAnonKey},
                                                  {"organization_id", "org-soak"},
                                                  {"warehouse_id", "wh-soak"}});
  if (!bound || !bound->value("ok", false)) return false;
  if (!realtime_.wait_for_sessions(1, 60s)) return false;
  hub_row_ = cloud_.rows("lumaroks").at(0).value("id", "");
  if (vision_) vision_->register_for(cloud_, hub_row_);
  for (const auto& row : cloud_.rows("devices")) {
    if (row.value("name", "") == "Label B") label_b_row_ = row.value("id", "");
  }
  return !label_b_row_.empty();
}

void Soak::sample() {
  auto s = hub::soak::sample_process(hub_->pid());
  if (!s) return;
  s->minute = minute();
  s->data_bytes = hub_->data_bytes();
  s->starts = hub_->starts();
  std::lock_guard lock(tally_.mu);
  tally_.samples.push_back(*s);
  std::printf(
      "  minute %5.1f: private %ld KiB, RSS %ld KiB (anonymous %ld), %ld fds, %ld "
      "threads\n",
      s->minute, s->private_kib, s->rss_kib, s->anon_kib, s->fds, s->threads);
  std::fflush(stdout);
}

// A cloud row and its notification; a cut one is dropped with the connection halfway through
// its frame, and the row must come in by the pull.
void Soak::cloud_job(bool cut_notification) {
  const std::string id = fmt::format("cj-{}", ++cloud_jobs_);
  const std::string marker = fmt::format("soak-C{}", cloud_jobs_);
  const json row = {{"id", id},
                    {"device_id", label_b_row_},
                    {"organization_id", "org-soak"},
                    {"created_at", created_at(Clock::now() - began_)},
                    {"status", "queued"},
                    {"zpl_content", hub::soak::label_with(marker)}};
  cloud_.put_rows("print_jobs", json::array({row}));
  if (cut_notification) {
    const std::string frame = hub::testing::FakeRealtime::notification_frame(row);
    realtime_.drop_inside_frame(frame, frame.size() / 2);
  } else {
    realtime_.notify_insert(row);
  }
  std::lock_guard lock(tally_.mu);
  tally_.jobs.push_back({"cloud", marker, false, "", false, ""});
}

// A due WES job for Label B, which the hub claims and hands back as a "failed" event.
void Soak::wes_job() {
  const json row = {{"id", fmt::format("wj-{}", ++wes_jobs_)},
                    {"organization_id", "org-soak"},
                    {"device_id", label_b_row_},
                    {"status", "queued"},
                    {"instruction", "move"},
                    {"priority", 1},
                    {"attempts", 0},
                    {"not_before", nullptr},
                    {"created_at", created_at(Clock::now() - began_)}};
  cloud_.put_rows("wes_device_jobs", json::array({row}));
}

// Every claimed job's event delivered once and in its device's order, or still in the outbox.
void Soak::collect_wes_events() {
  std::set<std::string> delivered;
  std::set<std::pair<std::string, long>> seen;
  std::map<std::string, long> highest;  // per device
  long again = 0, out_of_order = 0;
  for (const auto& post : wes_.posts()) {
    const json e = json::parse(post.body, nullptr, false);
    if (!e.is_object()) continue;
    const std::string device = e.value("device_id", "");
    const long seq = e.value("device_seq", -1L);
    if (!seen.emplace(device, seq).second) {
      ++again;
      continue;
    }
    auto [top, first] = highest.try_emplace(device, seq);
    if (!first && seq < top->second) ++out_of_order;
    top->second = std::max(top->second, seq);
    delivered.insert(e.value("job_id", ""));
  }
  std::set<std::string> pending;
  std::ifstream in(hub_->log_path().parent_path() / "wes-outbox.jsonl");
  for (std::string line; std::getline(in, line);) {
    const json e = json::parse(line, nullptr, false);
    if (e.is_object()) pending.insert(e.value("job_id", ""));
  }
  std::lock_guard lock(tally_.mu);
  for (const auto& row : cloud_.rows("wes_device_jobs")) {
    if (row.value("status", "") == "queued") {
      ++tally_.wes_untaken;
      continue;
    }
    ++tally_.wes_raised;
    const std::string id = row.value("id", "");
    if (delivered.contains(id)) {
      ++tally_.wes_delivered;
    } else if (pending.contains(id)) {
      ++tally_.wes_pending;
    } else {
      ++tally_.wes_lost;
    }
  }
  tally_.wes_again = again;
  tally_.wes_out_of_order = out_of_order;
}

// A packing window over the last seconds, and a request for its video.
void Soak::fetch_request() {
  const auto now = std::chrono::system_clock::now();
  const std::string window = fmt::format("win-{}", ++fetches_);
  cloud_.put_rows("pack_video_windows",
                  json::array({{{"id", window},
                                {"opened_at", hub::base::rfc3339_utc(now - 25s)},
                                {"closed_at", hub::base::rfc3339_utc(now - 12s)},
                                {"organization_id", "org-soak"}}}));
  cloud_.put_rows("pack_video_fetch_requests",
                  json::array({{{"id", fmt::format("fetch-{}", fetches_)},
                                {"window_id", window},
                                {"hub_id", hub_row_},
                                {"status", "queued"},
                                {"created_at", created_at(Clock::now() - began_)}}}));
}

// Each request answered, the uploaded clips readable; the last minute's may still wait.
void Soak::collect_fetches() {
  const long recent = 60 / 4 / 5 + 1;  // the requests of about the last minute
  long done = 0, failed = 0, waiting = 0, unreadable = 0;
  const fs::path clip = work_.path() / "fetched.mp4";
  for (const auto& row : cloud_.rows("pack_video_fetch_requests")) {
    const std::string status = row.value("status", "");
    if (status == "done") {
      ++done;
      const auto object = cloud_.object("crate-scope", row.value("cloud_path", ""));
      std::ofstream(clip, std::ios::binary) << (object ? object->bytes : std::string());
      const std::string cmd = "ffprobe -v error '" + clip.string() + "' >/dev/null 2>&1";
      if (!object || std::system(cmd.c_str()) != 0) ++unreadable;
    } else if (status == "failed") {
      ++failed;
    } else {
      ++waiting;
    }
  }
  std::lock_guard lock(tally_.mu);
  tally_.fetch_done = done, tally_.fetch_failed = failed, tally_.fetch_waiting = waiting;
  tally_.fetch_unreadable = unreadable;
  if (waiting > recent) {
    tally_.notes.push_back(fmt::format("video requests: {} never answered", waiting - recent));
  }
}

// Cloud rows not yet written back.
bool Soak::rows_in_hand() const {
  for (const auto& row : cloud_.rows("print_jobs")) {
    const std::string status = row.value("status", "");
    if (status == "queued" || status == "printing") return true;
  }
  return false;
}

// The rows' states as the hub left them: claimed rows were acknowledged.
void Soak::collect_cloud_rows() {
  std::map<std::string, std::string> status;
  for (const auto& row : cloud_.rows("print_jobs")) {
    status[row.value("zpl_content", "")] = row.value("status", "");
  }
  std::lock_guard lock(tally_.mu);
  long queued = 0;
  std::string which;
  for (auto& j : tally_.jobs) {
    if (j.kind != "cloud") continue;
    const std::string s = status[hub::soak::label_with(j.marker)];
    j.acked = s != "queued";
    j.outcome = s == "done" ? "ok" : s == "failed" ? "failed" : "";
    if (s == "queued" && ++queued <= 8) which += " " + j.marker;
  }
  if (queued > 0)
    tally_.notes.push_back(fmt::format("cloud: {} rows never taken:{}", queued, which));
}

// Every failed job's event uploaded once, or still in the hub's queue.
void Soak::collect_diag_events() {
  std::map<std::string, int> uploaded;  // job id -> times
  std::set<std::pair<std::string, long>> seen;
  long again = 0;
  for (const json& upload : diag_.uploads()) {
    for (const json& e : upload.value("events", json::array())) {
      const auto key = std::make_pair(e.value("deviceKey", ""), e.value("deviceSeq", -1L));
      if (!seen.insert(key).second) ++again;
      if (e.contains("jobId")) ++uploaded[e.value("jobId", "")];
    }
  }
  std::set<std::string> queued;
  std::ifstream in(hub_->log_path().parent_path() / "diag-queue.jsonl");
  for (std::string line; std::getline(in, line);) {
    const json e = json::parse(line, nullptr, false);
    if (e.is_object() && e.contains("job_id")) queued.insert(e.value("job_id", ""));
  }
  std::lock_guard lock(tally_.mu);
  for (const auto& j : tally_.jobs) {
    if (j.kind != "label" || j.outcome != "failed" || j.job_id.empty()) continue;
    ++tally_.diag_raised;
    if (uploaded.contains(j.job_id)) {
      ++tally_.diag_delivered;
    } else if (queued.contains(j.job_id)) {
      ++tally_.diag_pending;
    } else {
      ++tally_.diag_lost;
    }
  }
  tally_.diag_again = again;
}

void Soak::work_for(Clock::duration d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (Clock::now() >= next_sample_) {
      next_sample_ += sample_every_;
      sample();
    }
    if (o_.does("cloud") && Clock::now() >= next_cloud_job_) {
      next_cloud_job_ += 4s;
      cloud_job();
      if (cloud_jobs_ % 4 == 0) wes_job();
      if (cloud_jobs_ % 5 == 0) fetch_request();
    }
    if (vision_) vision_->watch(vision_outbox_);
    std::this_thread::sleep_for(100ms);
  }
}

bool Soak::restart() {
  const int killed = hub_->pid();
  hub_->kill_hard();
  hub::soak::ClockStep::release(killed);
  const bool up = hub_->start();
  if (!up) tally_.notes.push_back("the hub did not come back after SIGKILL");
  return up;
}

// The hub's lowest levels while the work goes on for `d`: its smallest descriptor table and
// its fewest threads (-1: no sample).
std::pair<hub::soak::FdTable, long> Soak::settle(Clock::duration d) {
  hub::soak::FdTable low;
  long threads = -1;
  for (const auto end = Clock::now() + d; Clock::now() < end; work_for(250ms)) {
    const auto s = hub::soak::sample_process(hub_->pid());
    auto table = hub::soak::fd_table(hub_->pid(), peers());
    if (!s || table.empty()) continue;
    if (threads < 0 || table.size() < low.size()) low = std::move(table);
    threads = threads < 0 ? s->threads : std::min(threads, s->threads);
  }
  return {std::move(low), threads};
}

// The ports the hub's connections are named by.
std::map<std::uint16_t, std::string> Soak::peers() const {
  return {{hub_->port(), "ws client"},
          {gate_.port(), "cloud"},
          {camera_gate_.port(), "camera"},
          {devices_.label_a.port(), "Label A"},
          {devices_.label_b.port(), "Label B"},
          {devices_.resetting.port(), "Label Resetting"},
          {devices_.stalled.port(), "Label Stalled"}};
}

void Soak::fault(const std::string& name, const std::function<void()>& begin,
                 const std::function<void()>& end, Clock::duration length, Clock::duration slot) {
  hub::soak::FaultRecord f;
  f.name = name, f.minute = minute();
  // Every fault is held to the level the first hub had settled at before the first fault: a
  // restarted hub, and one whose recorder is still waiting out the previous fault.
  const auto& before = settled_fds_;
  if (settled_)
    f.fds_before = static_cast<long>(before.size()), f.threads_before = settled_->threads;
  std::printf("  minute %5.1f: fault %s\n", f.minute, name.c_str());
  std::fflush(stdout);
  begin();
  work_for(length);
  if (end) end();
  // Settled: the lowest level over the last third of the slot (a restarted hub's start-up
  // threads and the clients' reconnections come and go).
  const auto rest = slot - length;
  work_for(rest * 2 / 3);
  auto [after, threads] = settle(rest / 3);
  if (threads >= 0) {
    f.fds_after = static_cast<long>(after.size()), f.threads_after = threads;
    f.fds_added = hub::soak::fds_added(before, after);
  }
  std::lock_guard lock(tally_.mu);
  tally_.faults.push_back(f);
}

// Recording off and on through the settings, before the faults: each switch starts the hub
// again, which the steady second half must not see.
void Soak::switch_recording(Clock::duration total) {
  const auto hold = std::clamp<Clock::duration>(total / 40, 5s, 60s);
  for (int cycle = 0; cycle < 1 + static_cast<int>(o_.minutes / 15); ++cycle) {
    for (const bool on : {false, true}) {
      std::printf("  minute %5.1f: recording switched %s\n", minute(), on ? "on" : "off");
      if (!recording_->set(on, minute())) return;
      work_for(hold);
    }
  }
}

// The level that restarted hubs are held to: once every camera's ffmpeg runs, or a minute
// after the start.
void Soak::settle_cameras() {
  const long ffmpegs = 1 + (vision_ ? 4 : 0);  // recording, and a ring and a frame pump each
  while (Clock::now() - hub_->started_at() < 60s) {
    const auto s = hub::soak::sample_process(hub_->pid());
    if (s && s->children >= ffmpegs) break;
    work_for(500ms);
  }
  work_for(2s);
  settled_ = hub::soak::sample_process(hub_->pid());
}

// One slot each in the first half.
void Soak::run_faults(Clock::duration total) {
  settle_cameras();
  settled_fds_ = hub::soak::fd_table(hub_->pid(), peers());
  const auto slot = (total / 2 - total / 10) / 9;
  const auto part = slot * 2 / 5;
  // A label to the stalled printer fails by its 15 s write limit; a new hub starts one more
  // thread for its first seconds; the cloud's clients connect again a few seconds after it
  // is back.
  const auto long_slot = std::max<Clock::duration>(slot, 20s);
  using Mode = hub::soak::TcpGate::Mode;
  std::optional<fs::path> filler;
  struct Step {
    std::string name;
    std::function<void()> begin, end;
    Clock::duration length, slot;
  };
  // The restarts come first, so that the hub of the second half has warmed up.
  const std::vector<Step> steps = {
      {"hub SIGKILL 1", [&] { restart(); }, {}, 0s, long_slot},
      {"hub SIGKILL 2", [&] { restart(); }, {}, 0s, long_slot},
      {"cloud refused", [&] { gate_.set_mode(Mode::Refuse); }, [&] { gate_.set_mode(Mode::Pass); },
       part, long_slot},
      {"cloud TLS stall", [&] { gate_.set_mode(Mode::Stall); }, [&] { gate_.set_mode(Mode::Pass); },
       part, long_slot},
      {"realtime drop mid-frame", [&] { cloud_job(true); }, {}, 0s, slot},
      {"printer resets", [&] { sender_->set_fault("reset"); }, [&] { sender_->set_fault(""); },
       std::min<Clock::duration>(part, 5s), slot},
      {"printer stops reading", [&] { sender_->set_fault("stall"); },
       [&] { sender_->set_fault(""); }, 1500ms, long_slot},
      {"camera stream cut", [&] { camera_gate_.set_mode(Mode::Refuse); },
       [&] { camera_gate_.set_mode(Mode::Pass); }, part, long_slot},
      {"scale unplugged", [&] { devices_.scales[0]->unplug(); },
       [&] { devices_.scales[0]->plug(); }, part, slot},
      {"disk full",
       [&] { filler = o_.segments ? std::optional(fill_disk(segments_)) : std::nullopt; },
       [&] {
         if (filler) fs::remove(*filler);
       },
       part, slot},
  };
  for (const Step& step : steps) fault(step.name, step.begin, step.end, step.length, step.slot);
  step_clock(slot);
}

// The hub's wall clock steps a few minutes ahead, then back to the real time; its timers run
// on the monotonic clock and must go on as before, and no job may run twice.
void Soak::step_clock(Clock::duration slot) {
  if (auto why = clock_step_.unavailable()) {
    std::printf("  minute %5.1f: fault clock step skipped: %s\n", minute(), why->c_str());
    std::lock_guard lock(tally_.mu);
    tally_.skipped.push_back("clock step: " + *why);
    return;
  }
  const auto ahead = std::max<Clock::duration>(slot * 2 / 5, 15s);
  fault(
      "clock step +4 min and back", [&] { clock_step_.set(4min); }, [&] { clock_step_.set(0s); },
      ahead, ahead + std::max<Clock::duration>(slot, 20s));
}

int Soak::run() {
  if (!set_up()) {
    std::fprintf(stderr, "soak: set-up failed\n");
    return 2;
  }
  const auto total = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::ratio<60>>(o_.minutes));
  sample_every_ = std::min<Clock::duration>(60s, total / 12);
  began_ = Clock::now();
  next_sample_ = began_;
  next_cloud_job_ = began_;
  sender_ = std::make_unique<hub::soak::PrintSender>(hub_->port(), token_, tally_, devices_);
  weights_ = std::make_unique<hub::soak::WeightStreams>(hub_->port(), token_, tally_, devices_);
  sender_->set_work(o_.does("label"), o_.does("document"));
  sender_->start();
  if (o_.does("weights")) weights_->start();

  // The faults, one slot each in the first half, after a tenth of steady work.
  work_for(total / 10);
  if (o_.does("recording")) switch_recording(total);
  if (o_.faults) {
    run_faults(total);
  } else {
    work_for(total / 2 - total / 10);
  }
  // The second half: steady work only, for at least half the run when the faults took longer.
  {
    std::lock_guard lock(tally_.mu);
    tally_.steady_from = minute();
  }
  steady_at_ = fs::file_time_type::clock::now();
  steady_wall_ = std::chrono::system_clock::now();
  work_for(std::max<Clock::duration>(total - (Clock::now() - began_), total / 2));
  if (o_.faults) {
    auto [end, threads] = settle(3s);
    std::lock_guard lock(tally_.mu);
    if (threads >= 0) tally_.end_fds_added = hub::soak::fds_added(settled_fds_, end);
  }
  sample();
  const double run_minutes = minute();

  sender_->stop();
  weights_->stop();
  // The cloud rows in hand end within their limits too.
  for (const auto deadline = Clock::now() + 35s; Clock::now() < deadline && rows_in_hand();) {
    std::this_thread::sleep_for(250ms);
  }
  const int last = hub_->pid();
  const std::string stopped = hub_->stop();
  hub::soak::ClockStep::release(last);
  if (stopped != "exit code: 0") tally_.notes.push_back("the hub stopped with " + stopped);
  collect_cloud_rows();
  collect_diag_events();
  collect_wes_events();
  collect_fetches();
  if (vision_) {
    vision_->collect(cloud_, vision_outbox_, hub_->log_path().parent_path(), steady_wall_, tally_);
  }
  if (o_.log_out) {
    std::error_code ec;
    fs::copy_file(hub_->log_path(), *o_.log_out, fs::copy_options::overwrite_existing, ec);
  }
  {
    std::lock_guard lock(tally_.mu);
    for (auto* p : {&devices_.label_a, &devices_.label_b, &devices_.resetting, &devices_.stalled}) {
      hub::soak::count_markers(*p, tally_.printed);
    }
    for (const auto& j : devices_.cupsd.jobs("office")) {
      if (j.state == "completed") ++tally_.documents_printed;
    }
    tally_.recording_minutes = recording_->minutes_on(run_minutes);
    recording_->collect(tally_);
    tally_.vision = vision_ != nullptr;
    std::tie(tally_.segments, tally_.segments_readable, tally_.segments_late) =
        probe_segments(segments_, steady_at_);
    tally_.recording_bytes = hub::soak::tree_bytes(segments_);
    tally_.recording_cap_bytes = o_.segments_cap > 0 ? o_.segments_cap : std::uintmax_t{1} << 30;
    tally_.data_cap_bytes = std::uintmax_t{64} << 20;
  }
  const auto failed = hub::soak::report(tally_, run_minutes);
  std::printf("\n%s: %zu checks failed\n", failed.empty() ? "PASS" : "FAIL", failed.size());
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: soak_driver MINUTES [--segments DIR] [--segments-cap BYTES] "
        "[--work label,document,cloud,weights,recording,vision] [--no-faults] [--log-out FILE]\n");
    return 2;
  }
  if (auto why = hub::testing::ca_store_unavailable()) {
    std::fprintf(stderr, "soak: %s\n", why->c_str());
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The fake printers keep every connection they accepted, for the count at the end.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  Soak soak(*options);
  return soak.run();
}
