// The recording cloud sync against the fake cloud over TLS: one pass over 4,320 segment files
// (its time, and the CPU time of the whole process, fake included, over it) beside a bare
// listing and stat of the same files; beside the same listing with its stats on four threads, as
// a listing read in full makes them; and beside the bare listing plus every request of a pass
// replayed from one bare libcurl handle. Between two rounds the newest segment grows, as the
// recorder grows it, and the pass finds its listing kept from the round before. They are measured
// in turn round after round (HUB_BENCH_ROUNDS, default 7; the median ratios are the figures), with
// the index upsert answered by an empty body (rows_back:0) or by its rows (rows_back:1). Also: the
// index body POSTed from bare libcurl alone; and a 500 MB fetch upload streamed from its file,
// its peak memory growth and throughput beside bare libcurl uploading the same file to the same
// fake. The fake of the upload runs in a child process forked before any thread starts, so that
// what it buffers is not counted as the hub's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/rounds.hpp"
#include "core/base/rfc3339.hpp"
#include "core/recording/cloud_sync.hpp"
#include "core/recording/fetch_requests.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/share_out.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/segment_name.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hub;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kKey = "bench-anon-key";
constexpr int kSegments = 4320;
constexpr std::uint64_t kUploadBytes = std::uint64_t{500} << 20;

void sparse(const fs::path& p, std::uint64_t size, recording::SysTime modified) {
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  ::close(fd);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(ns.count() / 1'000'000'000),
                              static_cast<long>(ns.count() % 1'000'000'000)}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
long vm_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// User and system time of every thread of the process, the fake's included.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// ---- one pass over 4,320 segments ----

struct PassSetup {
  testing::TempDir dir;
  testing::FakeCloud fake;
  rt::Runtime runtime{2, 4};
  base::CratescopeSection section = base::default_cratescope_section();
  std::shared_ptr<recording::CratescopeState> state = recording::new_cratescope_state();
  recording::CratescopeClient client = recording::new_cratescope_client(
      fake.base_url(), base::Secret(std::string(kKey)), "org-1", "hub-1",
      platform::http::Client::create_trusting_only(fake.ca_pem()), runtime.blocking_pool());

  // `rows_back`: the index upsert is answered with its rows, else with an empty body.
  explicit PassSetup(bool rows_back) {
    testing::create_recording_tables(fake);
    section.segments_dir = dir.path().string();
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    for (int i = 0; i < kSegments; ++i) {
      const auto start = now - std::chrono::seconds(59) * (kSegments - i) - 120s;
      sparse(dir.path() / testing::local_segment_name(start), 5'000'000, start + 59s);
    }
    // The index upsert is answered at once, so that the fake's merge does not weigh on both
    // sides; with its rows, as a project sends back the representation it was asked for, the
    // reply's bytes do.
    std::string body;
    if (rows_back) {
      const auto usable = recording::usable_segments(recording::list_segments(dir.path()),
                                                     std::chrono::system_clock::now(), 60);
      body = recording::segment_index_body(client, usable, section);
    }
    fake.script({.method = "POST",
                 .target_prefix = "/rest/v1/pack_video_segments",
                 .status = 201,
                 .body = std::move(body),
                 .times = 0});
  }
};

PassSetup& pass_setup(bool rows_back = false) {
  if (rows_back) {
    static PassSetup with_rows(true);
    return with_rows;
  }
  static PassSetup empty(false);
  return empty;
}

// One readdir and one fstatat per entry of `dir`, as a listing that needs sizes and times must
// make at the least; the seconds it took.
double bare_listing_seconds(const fs::path& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::abort();
  const int fd = ::dirfd(d);
  std::uint64_t bytes = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(d);
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same readdir, with the stats shared out in turns of 256 over the calling thread and up to
// three threads of `helpers`, as the pass makes its own: the listing of equal resources.
double shared_listing_seconds(const fs::path& dir, boost::asio::thread_pool& helpers) {
  constexpr std::size_t kTurn = 256;
  const auto t0 = std::chrono::steady_clock::now();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::abort();
  const int fd = ::dirfd(d);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  const std::size_t turns = (names.size() + kTurn - 1) / kTurn;
  std::vector<std::uint64_t> bytes(turns);
  rt::share_out(helpers, turns, 3, [&](std::size_t turn) {
    for (std::size_t i = turn * kTurn; i < std::min(names.size(), (turn + 1) * kTurn); ++i) {
      struct stat st {};
      if (::fstatat(fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        bytes[turn] += static_cast<std::uint64_t>(st.st_size);
      }
    }
  });
  ::closedir(d);
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every request of one pass, as the fake saw them, replayed from one bare libcurl handle on
// one connection, each given to curl as cheaply as curl takes it: a long query apart from the
// address where curl then writes the same request line.
class BareReplay {
 public:
  explicit BareReplay(PassSetup& s) : base_url_(s.fake.base_url()) {
    s.fake.clear_requests();
    s.runtime.block_on(recording::sync_cratescope_cloud(s.client, s.section, *s.state));
    log_ = s.fake.requests();
    curl_ = curl_easy_init();
    curl_blob ca{const_cast<char*>(s.fake.ca_pem().data()), s.fake.ca_pem().size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    for (const auto& r : log_) {
      platform::http::Request whole;
      whole.url = base_url_ + r.target;
      const auto split = platform::http::address_and_target(whole);
      addresses_.push_back(split ? split->first : whole.url);
      targets_.push_back(split ? std::optional(split->second) : std::nullopt);
      curl_slist* h = curl_slist_append(nullptr, "Expect:");
      for (const auto& [n, v] : r.headers) {
        if (n == "Host" || n == "Content-Length") continue;
        h = curl_slist_append(h, (n + ": " + v).c_str());
      }
      headers_.push_back(h);
    }
  }
  ~BareReplay() {
    for (curl_slist* h : headers_) curl_slist_free_all(h);
    curl_easy_cleanup(curl_);
  }
  std::size_t requests() const { return log_.size(); }

  // The seconds the replay took; none when a request failed.
  std::optional<double> run() {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < log_.size(); ++i) {
      const auto& r = log_[i];
      curl_easy_setopt(curl_, CURLOPT_URL, addresses_[i].c_str());
      curl_easy_setopt(curl_, CURLOPT_REQUEST_TARGET, targets_[i] ? targets_[i]->c_str() : nullptr);
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_[i]);
      if (r.method == "GET") {
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
      } else {
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, r.body.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      }
      if (curl_easy_perform(curl_) != CURLE_OK) return std::nullopt;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  std::string base_url_;
  std::vector<testing::FakeRequest> log_;
  std::vector<std::string> addresses_;
  std::vector<std::optional<std::string>> targets_;
  CURL* curl_ = nullptr;
  std::vector<curl_slist*> headers_;
};

void BM_SyncPassBesideABareListing(benchmark::State& state) {
  PassSetup& s = pass_setup(state.range(0) != 0);
  BareReplay replay(s);
  std::vector<double> pass_ms, pass_cpu_ms, listing_ms, shared_ms, replay_ms, to_listing, to_shared,
      to_floor, to_shared_floor, floor_to_shared;
  boost::asio::thread_pool helpers(3);
  std::size_t round = 0;
  const fs::path newest = s.dir.path() / recording::list_segments(s.dir.path()).back().file_name;
  std::uint64_t newest_size = fs::file_size(newest);
  for (auto _ : state) {
    // The recorder writes on into the newest segment between two passes.
    newest_size += 256 * 1024;
    fs::resize_file(newest, newest_size);
    // The first listing of a round finds the directory's entries cold from the replay before
    // it, the later ones warm from the first: each of the three goes first, second and third
    // in turn, so that none is measured warm more often than the others.
    double pass = 0;
    double listing = 0;
    double shared = 0;
    for (std::size_t step = 0; step < 3; ++step) {
      switch ((round + step) % 3) {
        case 0: {
          const double cpu0 = process_cpu_seconds();
          const auto t0 = std::chrono::steady_clock::now();
          s.runtime.block_on(recording::sync_cratescope_cloud(s.client, s.section, *s.state));
          pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          pass_cpu_ms.push_back((process_cpu_seconds() - cpu0) * 1e3);
          break;
        }
        case 1:
          listing = bare_listing_seconds(s.dir.path());
          break;
        default:
          shared = shared_listing_seconds(s.dir.path(), helpers);
          break;
      }
    }
    ++round;
    const auto requests = replay.run();
    if (!requests) {
      state.SkipWithError("a bare request failed");
      return;
    }
    // The fake keeps every request it was sent; a round's are of no more use.
    s.fake.clear_requests();
    pass_ms.push_back(pass * 1e3);
    listing_ms.push_back(listing * 1e3);
    replay_ms.push_back(*requests * 1e3);
    shared_ms.push_back(shared * 1e3);
    to_listing.push_back(pass / listing);
    to_shared.push_back(pass / shared);
    to_floor.push_back(pass / (listing + *requests));
    // What a pass that lists as the shared listing does, and then sends its requests one after
    // another as bare libcurl sends them, would take at the least, against that listing.
    floor_to_shared.push_back((shared + *requests) / shared);
    to_shared_floor.push_back(pass / (shared + *requests));
  }
  using hub::bench::median;
  state.counters["segments"] = kSegments;
  state.counters["requests"] = static_cast<double>(replay.requests());
  state.counters["pass_ms"] = median(pass_ms);
  state.counters["pass_cpu_ms"] = median(pass_cpu_ms);
  state.counters["listing_ms"] = median(listing_ms);
  state.counters["requests_ms"] = median(replay_ms);
  state.counters["shared_listing_ms"] = median(shared_ms);
  state.counters["pass_per_listing"] = median(to_listing);
  state.counters["pass_per_shared_listing"] = median(to_shared);
  state.counters["pass_per_listing_min"] = *std::min_element(to_listing.begin(), to_listing.end());
  state.counters["pass_per_listing_max"] = *std::max_element(to_listing.begin(), to_listing.end());
  state.counters["pass_per_listing_and_requests"] = median(to_floor);
  state.counters["pass_per_shared_listing_and_requests"] = median(to_shared_floor);
  state.counters["shared_listing_and_requests_per_shared_listing"] = median(floor_to_shared);
}

void BM_BareCurlIndexPost(benchmark::State& state) {
  PassSetup& s = pass_setup();
  const auto usable = recording::usable_segments(recording::list_segments(s.dir.path()),
                                                 std::chrono::system_clock::now(), 60);
  const std::string body = recording::segment_index_rows(s.client, usable, s.section).dump();
  const std::string url =
      s.fake.base_url() + "/rest/v1/pack_video_segments?on_conflict=hub_id,file_name";
  CURL* curl = curl_easy_init();
  curl_blob ca{const_cast<char*>(s.fake.ca_pem().data()), s.fake.ca_pem().size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* headers = nullptr;
  for (const std::string& h :
       {std::string("apikey: ") + std::string(kKey),
        std::string("Authorization: Bearer ") + std::string(kKey),
        std::string("Content-Type: application/json"),
        std::string("Prefer: resolution=merge-duplicates,return=representation"),
        std::string("Expect:")}) {
    headers = curl_slist_append(headers, h.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare request failed");
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// ---- a 500 MB fetch upload ----

struct ChildFake {
  pid_t pid = 0;
  std::string base_url;
  std::string ca_pem;
};
std::optional<ChildFake> g_child;

// Runs before any thread: the child serves the fake until it is killed.
void fork_upload_fake() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    testing::FakeCloudOptions o;
    o.body_limit = std::uint64_t{1} << 30;
    o.kept_body_limit = 1 << 20;
    testing::FakeCloud fake(o);
    testing::create_recording_tables(fake);
    const std::string msg = fake.base_url() + "\n" + fake.ca_pem();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string msg;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(fds[0]);
  const auto nl = msg.find('\n');
  if (nl == std::string::npos) return;
  g_child = ChildFake{pid, msg.substr(0, nl), msg.substr(nl + 1)};
}

struct UploadSetup {
  testing::TempDir dir;
  rt::Runtime runtime{2, 4};
  base::CratescopeSection section = base::default_cratescope_section();
  recording::CratescopeClient client = recording::new_cratescope_client(
      g_child->base_url, base::Secret(std::string(kKey)), "org-1", "hub-1",
      platform::http::Client::create_trusting_only(g_child->ca_pem), runtime.blocking_pool());
  fs::path file;
  recording::SysTime start;

  UploadSetup() {
    section.segments_dir = dir.path().string();
    start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
    file = dir.path() / testing::local_segment_name(start);
    sparse(file, kUploadBytes, start + 60s);
  }
  // A queued request for the window of the file, made through the fake's tables.
  void queue(int n) {
    const std::string id = "r" + std::to_string(n);
    json req = {{"id", id},
                {"window_id", "w" + std::to_string(n)},
                {"hub_id", "hub-1"},
                {"status", "queued"},
                {"created_at", "2024-01-01T00:00:00Z"}};
    json win = {{"id", "w" + std::to_string(n)},
                {"opened_at", base::rfc3339_utc(start + 10s)},
                {"organization_id", "org-1"}};
    for (auto& [table, row] :
         {std::pair{"pack_video_fetch_requests", req}, std::pair{"pack_video_windows", win}}) {
      auto r = runtime.block_on(recording::cratescope_rest_request(
          client, platform::http::Method::Post, table, "", std::nullopt, row));
      if (!r) std::abort();
    }
  }
};

UploadSetup& upload_setup() {
  static UploadSetup s;
  return s;
}

void BM_FetchUpload500MB(benchmark::State& state) {
  if (!g_child) {
    state.SkipWithError("no fake");
    return;
  }
  UploadSetup& s = upload_setup();
  int n = 0;
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.queue(++n);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = vm_rss_kib();
    state.ResumeTiming();
    s.runtime.block_on(recording::serve_fetch_requests(s.client, s.dir.path(), s.section));
    state.PauseTiming();
    growth = std::max(growth, static_cast<double>(vm_hwm_kib() - before) / 1024.0);
    state.ResumeTiming();
  }
  state.counters["peak_growth_mb"] = growth;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}

void BM_BareCurlUpload500MB(benchmark::State& state) {
  if (!g_child) {
    state.SkipWithError("no fake");
    return;
  }
  UploadSetup& s = upload_setup();
  const std::string url = g_child->base_url + "/storage/v1/object/crate-scope/org-1/fetch/bare.mp4";
  CURL* curl = curl_easy_init();
  curl_blob ca{const_cast<char*>(g_child->ca_pem.data()), g_child->ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* headers = nullptr;
  for (const std::string& h : {std::string("apikey: ") + std::string(kKey),
                               std::string("Authorization: Bearer ") + std::string(kKey),
                               std::string("Content-Type: video/mp4"),
                               std::string("x-upsert: true"), std::string("Expect:")}) {
    headers = curl_slist_append(headers, h.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kUploadBytes));
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FILE* f = std::fopen(s.file.c_str(), "rb");
    curl_easy_setopt(curl, CURLOPT_READDATA, f);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = vm_rss_kib();
    state.ResumeTiming();
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare upload failed");
    state.PauseTiming();
    growth = std::max(growth, static_cast<double>(vm_hwm_kib() - before) / 1024.0);
    std::fclose(f);
    state.ResumeTiming();
  }
  state.counters["peak_growth_mb"] = growth;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_SyncPassBesideABareListing)
    ->ArgName("rows_back")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(hub::bench::alternating_rounds())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareCurlIndexPost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchUpload500MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareCurlUpload500MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  fork_upload_fake();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_child) {
    ::kill(g_child->pid, SIGKILL);
    ::waitpid(g_child->pid, nullptr, 0);
  }
  return 0;
}
