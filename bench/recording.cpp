// The segment listing (kept from one call to the next, and read in full) and the storage report
// against a bare readdir + fstatat loop, and the recorder's cost next to the same ffmpeg command
// run alone (lavfi 640x480 at 15 fps for 60 s).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "bench/child_cpu.hpp"
#include "core/base/config_store.hpp"
#include "core/platform/fs.hpp"
#include "core/recording/recording_command.hpp"
#include "core/recording/run_loop.hpp"
#include "core/recording/segments.hpp"
#include "core/recording/storage_report.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/task.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::recording::list_segments;

// One folder of `n` one-minute segment names (empty files), made once per size.
const fs::path& segment_folder(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<hub::testing::TempDir>> dirs;
  auto& d = dirs[n];
  if (!d) {
    d = std::make_unique<hub::testing::TempDir>();
    const auto start = std::chrono::sys_days(std::chrono::year{2024} / 1 / 1);
    for (std::size_t i = 0; i < n; ++i) {
      const auto t = std::chrono::floor<std::chrono::seconds>(start + std::chrono::minutes(i));
      const auto day = std::chrono::floor<std::chrono::days>(t);
      const std::chrono::year_month_day ymd{day};
      const std::chrono::hh_mm_ss hms{t - day};
      char name[64];
      std::snprintf(name, sizeof name, "seg-%04d%02u%02uT%02ld%02ld%02ld.mp4",
                    static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                    static_cast<long>(hms.minutes().count()),
                    static_cast<long>(hms.seconds().count()));
      std::ofstream(d->path() / name);
    }
  }
  return d->path();
}

// The listing kept from the call before, with the newest segment grown in between as the
// recorder grows it.
void BM_ListSegments(benchmark::State& state) {
  const fs::path& dir = segment_folder(static_cast<std::size_t>(state.range(0)));
  const fs::path newest = dir / list_segments(dir).back().file_name;
  std::uintmax_t size = fs::file_size(newest);
  for (auto _ : state) {
    fs::resize_file(newest, ++size);
    benchmark::DoNotOptimize(list_segments(dir));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The listing read in full, as the first one of a directory is: the directory is moved away
// and back before each.
void BM_ListSegmentsReadInFull(benchmark::State& state) {
  const fs::path& dir = segment_folder(static_cast<std::size_t>(state.range(0)));
  const fs::path aside = dir.string() + ".aside";
  for (auto _ : state) {
    state.PauseTiming();
    fs::rename(dir, aside);
    fs::rename(aside, dir);
    state.ResumeTiming();
    benchmark::DoNotOptimize(list_segments(dir));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: one readdir pass and one fstatat per entry, nothing parsed or kept.
void BM_BareReaddirFstatat(benchmark::State& state) {
  const fs::path& dir = segment_folder(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    std::uint64_t total = 0;
    while (const dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += st.st_size;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The recording state's storage report over the same folder: one listing, the 20 newest kept.
void BM_StorageReport(benchmark::State& state) {
  hub::base::CratescopeSection section;
  section.segments_dir = segment_folder(static_cast<std::size_t>(state.range(0))).string();
  const hub::recording::FreeSpaceFn free_space = hub::platform::volume_free_bytes;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hub::recording::build_storage_report(section, 0, free_space));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Twelve hours of one-second segments, as a folder of the longest retention can hold.
constexpr std::int64_t kReportSegments = 43200;
BENCHMARK(BM_StorageReport)->Arg(kReportSegments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReaddirFstatat)->Arg(kReportSegments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSegments)->Arg(4320)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSegmentsReadInFull)
    ->Arg(4320)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReaddirFstatat)->Arg(4320)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

using hub::bench::cpu_seconds;

// A /proc/<pid>/status figure in KiB.
long status_kib(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// The peak memory of this process's ffmpeg children, in KiB.
long ffmpeg_children_peak_kib() {
  long peak = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ffmpeg)") == std::string::npos) continue;
    char st = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &st, &ppid) == 2 &&
        std::to_string(ppid) == self) {
      peak = std::max(peak, status_kib(pid, "VmHWM"));
    }
  }
  return peak;
}

constexpr auto kRecordFor = 60s;

hub::base::CratescopeSection recording_section(const fs::path& dir) {
  hub::base::CratescopeSection s;
  s.enabled = true;
  s.source_type = "lavfi";
  s.width = 640;
  s.height = 480;
  s.fps = 15;
  s.segments_dir = dir.string();
  return s;
}

// The recorder as the hub runs it: run loop, supervisor, stderr reader, snapshots, refresh.
void BM_RecordThroughTheRunLoop(benchmark::State& state) {
  for (auto _ : state) {
    hub::testing::TempHome home;
    const double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
    const long rss0 = status_kib("self", "VmRSS");
    long rss = 0, ffmpeg_peak = 0;
    {
      boost::asio::thread_pool pool(1);
      hub::base::HubConfig config;
      config.cratescope = recording_section(home.root() / "rec");
      hub::base::ConfigStore store(config, pool);
      auto shared = hub::recording::new_cratescope_state();
      hub::rt::Runtime runtime(2, 1);
      auto env = std::make_shared<hub::recording::RunLoopEnv>();
      env->launch = hub::recording::supervisor_launcher(
          runtime.executor(), shared, std::make_shared<hub::recording::RecorderEnv>());
      hub::rt::Task loop = hub::rt::spawn(runtime.executor(),
                                          hub::recording::run_cratescope_loop(store, shared, env));
      std::this_thread::sleep_for(kRecordFor);
      rss = status_kib("self", "VmRSS");
      ffmpeg_peak = ffmpeg_children_peak_kib();
      loop.abort();
      runtime.stop();  // the supervisor goes, and its ffmpeg with it
      pool.join();
    }
    state.counters["own_cpu_s"] = cpu_seconds(RUSAGE_SELF) - self0;
    state.counters["children_cpu_s"] = cpu_seconds(RUSAGE_CHILDREN) - kids0;
    state.counters["total_cpu_s"] = state.counters["own_cpu_s"] + state.counters["children_cpu_s"];
    state.counters["own_rss_growth_kib"] = static_cast<double>(rss - rss0);
    state.counters["ffmpeg_peak_kib"] = static_cast<double>(ffmpeg_peak);
    state.counters["segments"] = static_cast<double>(list_segments(home.root() / "rec").size());
  }
}

// The same ffmpeg command, started and killed by hand.
void BM_RecordWithFfmpegAlone(benchmark::State& state) {
  for (auto _ : state) {
    hub::testing::TempHome home;
    const fs::path dir = home.root() / "rec";
    fs::create_directories(dir);
    hub::recording::SourceSettings settings;
    settings.width = 640;
    settings.height = 480;
    settings.fps = 15;
    auto args = hub::recording::build_recording_command(recording_section(dir), dir, settings);
    args->insert(args->begin(), "/usr/bin/ffmpeg");
    const double kids0 = cpu_seconds(RUSAGE_CHILDREN);
    long ffmpeg_peak = 0;
    {
      hub::rt::Runtime runtime(1, 1);
      hub::rt::ProcessOptions o;
      o.argv = *args;
      o.err = hub::rt::Stdio::Null;
      auto child = hub::rt::Process::spawn(runtime.executor(), o);
      std::this_thread::sleep_for(kRecordFor);
      ffmpeg_peak = ffmpeg_children_peak_kib();
      child->signal(SIGKILL);
      (void)runtime.block_on(child->wait());
    }
    state.counters["children_cpu_s"] = cpu_seconds(RUSAGE_CHILDREN) - kids0;
    state.counters["ffmpeg_peak_kib"] = static_cast<double>(ffmpeg_peak);
    state.counters["segments"] = static_cast<double>(list_segments(dir).size());
  }
}

BENCHMARK(BM_RecordWithFfmpegAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordThroughTheRunLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
