// The desktop shell against a bare WebKitGTK program (bench/shell_bare.cpp: the same page and
// assets, a canned bridge): window creation to the end of the page's first refresh (its call
// of cmd_mark_app_ready), and the resident memory of the process tree (the program and the
// web and network processes WebKit starts, their VmRSS summed; PSS beside it) two seconds
// after. Each side runs in a fresh process with a fresh home under one private Xvfb, the
// sides alternating. And cmd_get_log_tail(500) on a 10 MiB hub.log against reading the file.
//
// The hub's side is this program started again with --hub-child: build_desktop with the UI
// services (an updater service, so that cmd_mark_app_ready answers), as the hub builds them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_bridge.hpp"
#include "app/shell/window.hpp"
#include "core/base/log.hpp"
#include "core/base/version.hpp"
#include "core/rt/runtime.hpp"
#include "core/update/updater_service.hpp"
#include "testing/temp_env.hpp"
#include "testing/xvfb.hpp"

// Measures the hub's window and its log tail against plain baselines, and prints a summary of
// ratios after the benchmark library's own report. The same executable plays two parts: with
// --hub-child it becomes the measured program, otherwise it is the driver that spawns either side
// through run_side. The two talk over a pipe on the child's stdout, where one "ready_ms" line
// marks the end of the first refresh. Results do not go through the benchmark counters but gather
// in g_runs and g_log_seconds, which main reads once the benchmarks have finished. main must set
// g_self before they run, since side_argv builds both command lines from it.
extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWindowRounds = 5;  // per side
constexpr auto kSettle = 2s;      // from the first refresh to the memory reading

// --- the hub's side, in a process of its own -------------------------------------------------

// The bridge over an idle hub: the service running, nothing else attached.
hub::commands::UiServices idle_services(hub::base::ConfigStore& config, hub::rt::Runtime& runtime) {
  // No updater is set here. The log tail benchmark runs without one, and hub_child adds its own.
  // Both users declare the config and the runtime before the services, so the services are
  // destroyed first.
  return {
      .config = config,
      .ws_status = [] { return hub::ws::WsStatus::Running; },
      .bundle_requests = [] { return std::vector<hub::diag::DiagBundleRequest>{}; },
      .async_executor = runtime.executor(),
      .blocking_pool = runtime.blocking_pool(),
      .report_panic = [](std::string_view, std::string_view) {},
  };
}

// Runs as the measured process. Its stdout carries the result to run_side, so nothing else may be
// printed before the ready_ms line.
int hub_child() {
  ::setenv("NO_AT_BRIDGE", "1", 1);
  hub::shell::Shell shell(hub::shell::ShellOptions{.minimized = true});
  // Leaving without a ready_ms line makes run_side see the end of the pipe and return nullopt.
  if (!shell.has_display()) return 1;
  hub::rt::Runtime runtime{1, 2};
  hub::base::ConfigStore config{hub::base::HubConfig{}, runtime.blocking_pool()};
  hub::update::UpdaterDeps deps;
  deps.running_version = std::string(hub::base::kHubVersion);
  hub::commands::UiServices services = idle_services(config, runtime);
  services.updater = std::make_shared<hub::update::UpdaterService>(std::move(deps));
  const char* home = std::getenv("HOME");
  // The clock starts after the shell, runtime, config and updater exist, so their setup is not
  // counted as window creation.
  const auto t0 = SteadyClock::now();
  auto desktop = hub::shell::build_desktop(
      shell, services, {.data_dir = std::filesystem::path(home ? home : ".") / "hub"});
  while (!services.updater->ui_ready.load()) g_main_context_iteration(nullptr, TRUE);
  std::printf("ready_ms %.3f\n",
              std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  // stdout is a pipe here and therefore fully buffered. Without the flush the line would stay in
  // this process and the driver would wait until its limit.
  std::fflush(stdout);
  shell.set_desktop(std::move(desktop));
  const int code = shell.run();  // until SIGTERM
  runtime.stop();
  return code;
}

// --- process trees ---------------------------------------------------------------------------

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Process directories have purely numeric names; entries such as "self" or "meminfo" are
    // passed over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The command name sits in parentheses and may itself hold spaces or ")", so the last ")" is
    // the reliable landmark. In "1234 (a) b) S 77 ..." the text from close + 2 is "S 77 ...",
    // giving state S and parent 77.
    const auto close = text.rfind(')');
    // A process that ended after the directory was listed gives an empty text and is left out.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

// The root and its descendants, found by following parent ids. The root is in the result even if
// it has already gone.
std::vector<pid_t> tree_of(pid_t root) {
  const auto pp = parents();
  std::set<pid_t> in{root};
  // Repeats until a pass adds nothing, because the map is ordered by pid and a child can have a
  // lower pid than its parent. With root 100, 900 under 100 and 50 under 900, the first pass meets
  // 50 too early and adds 900; the second adds 50.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : pp) {
      if (in.contains(ppid) && in.insert(pid).second) grew = true;
    }
  }
  return {in.begin(), in.end()};
}

// A "Name:   value kB" field of a /proc file, in KiB; 0 when absent.
long kib_field(const std::string& file, std::string_view field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // stol skips the blanks after the name and stops at " kB". The caller passes the colon with
    // the field, so "Pss:" does not match "Pss_Anon:".
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// Sums over one process tree. RSS counts a page shared by several processes once in each of them,
// while PSS splits it among its sharers, so the RSS sum is normally the larger.
struct TreeMemory {
  long rss_kib = 0;
  long pss_kib = 0;
  std::size_t processes = 0;
};

TreeMemory tree_memory(pid_t root) {
  TreeMemory m;
  // A process that ends between the listing and the reading adds 0 KiB but still counts in
  // processes.
  for (pid_t p : tree_of(root)) {
    m.rss_kib += kib_field(fmt::format("/proc/{}/status", p), "VmRSS:");
    m.pss_kib += kib_field(fmt::format("/proc/{}/smaps_rollup", p), "Pss:");
    ++m.processes;
  }
  return m;
}

struct Run {
  double ready_ms = 0;
  TreeMemory memory;
};

// Starts `argv` in a fresh home, waits for its "ready_ms" line, lets it settle, reads the
// tree's memory, ends it and whatever it started.
std::optional<Run> run_side(const std::vector<std::string>& argv, const std::string& display) {
  hub::testing::TempHome home;
  // These settings reach the child through environ, which posix_spawn passes on below, so they
  // have to be made first.
  home.env().set("XDG_CACHE_HOME", (home.root() / "cache").string());
  home.env().set("DISPLAY", display);
  home.env().set("NO_AT_BRIDGE", "1");
  // Without a Wayland display GTK falls to X11 and so to the private Xvfb; without the bus address
  // the child is not pointed at the user's session bus.
  home.env().unset("WAYLAND_DISPLAY");
  home.env().unset("DBUS_SESSION_BUS_ADDRESS");
  int out[2];
  // Both ends close on exec; the child keeps just the copy that dup2 puts on descriptor 1.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto limit = SteadyClock::now() + 60s;
  // Waits for one full line, at most about 60 s. The 100 ms poll lets the loop come back to check
  // the limit while the child is silent.
  while (text.find('\n') == std::string::npos && SteadyClock::now() < limit) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // A read of 0 means the child has ended, which can be seen because the parent closed its own
    // copy of the write end.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::optional<Run> run;
  // The prefix is 9 characters long, so "ready_ms 812.345" yields 812.345. On a timeout or early
  // exit run stays empty, yet the cleanup below still happens.
  if (text.starts_with("ready_ms ")) {
    run.emplace();
    run->ready_ms = std::stod(text.substr(9));
    std::this_thread::sleep_for(kSettle);
    run->memory = tree_memory(pid);
  }
  // The tree must be listed before the signal: once the parent dies its children get another
  // parent and can no longer be found by following parent ids.
  const auto tree = tree_of(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The web processes end with their connection; any left over go now.
  for (pid_t p : tree) {
    // pid has been reaped by waitpid and its number is free for reuse, so it is left out.
    if (p != pid) ::kill(p, SIGKILL);
  }
  ::close(out[0]);
  return run;
}

struct Display {
  std::optional<hub::testing::Xvfb> xvfb;
  std::string error;
  Display() {
    auto x = hub::testing::Xvfb::start();
    if (x) {
      xvfb.emplace(std::move(*x));
    } else {
      error = x.error();
    }
  }
};
// Starts Xvfb on first use and keeps it for all rounds, so a run filtered to the log benchmarks
// starts none.
Display& display() {
  static Display d;
  return d;
}

std::string g_self;
std::map<std::string, std::vector<Run>> g_runs;

// The bare program is expected in the same directory as this executable.
std::vector<std::string> side_argv(const std::string& side) {
  const auto dir = std::filesystem::path(g_self).parent_path();
  if (side == "hub") return {g_self, "--hub-child"};
  return {(dir / "shell_bare").string()};
}

void BM_WindowToFirstRefresh(benchmark::State& state) {
  Display& d = display();
  if (!d.xvfb) {
    state.SkipWithError(("no display: " + d.error).c_str());
    return;
  }
  for (auto _ : state) {
    // Alternating the order keeps a slow drift of the machine, or warm file caches, from favouring
    // one side.
    for (int i = 0; i < kWindowRounds; ++i) {
      // Alternating, the bare program first in even rounds.
      for (const std::string& side : (i % 2 == 0) ? std::vector<std::string>{"bare", "hub"}
                                                  : std::vector<std::string>{"hub", "bare"}) {
        auto run = run_side(side_argv(side), d.xvfb->display());
        // One failed run ends the whole benchmark; the runs gathered before it stay in g_runs.
        if (!run) {
          state.SkipWithError(("the " + side + " side did not report its first refresh").c_str());
          return;
        }
        g_runs[side].push_back(*run);
      }
    }
  }
}

// --- the log tail ----------------------------------------------------------------------------

constexpr std::size_t kLogBytes = std::size_t{10} << 20;

// The order of the members matters: the temporary home comes first, so that the log path is
// resolved inside it, and the services come after the config and runtime they use.
struct LogSetup {
  hub::testing::TempHome home;
  hub::rt::Runtime runtime{1, 1};
  hub::base::ConfigStore config{hub::base::HubConfig{}, runtime.blocking_pool()};
  hub::commands::UiServices services = idle_services(config, runtime);
  LogSetup() {
    const auto path = hub::log::log_file_path();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < kLogBytes; ++i) {
      const std::string line = fmt::format(
          "[2025-01-02 03:{:02}:{:02}.{:03}] [ternvale_lumarok] [info] 打印任务 {} 完成，"
          "打印机 Label A（net:192.168.1.{}:9100），耗时 {} ms\n",
          (i / 60) % 60, i % 60, i % 1000, i, i % 250, 40 + i % 70);
      out << line;
      written += line.size();
    }
  }
  ~LogSetup() { runtime.stop(); }
};
LogSetup& log_setup() {
  static LogSetup s;
  return s;
}

std::map<std::string, double> g_log_seconds;  // mean seconds per call

void BM_CmdGetLogTail500(benchmark::State& state) {
  LogSetup& s = log_setup();
  std::size_t lines = 0;
  const auto t0 = SteadyClock::now();
  for (auto _ : state) {
    std::optional<hub::commands::UiReply> got;
    hub::commands::route_ui_call(
        s.services, {"cmd_get_log_tail", hub::commands::ui_args_from_json(R"({"lines":500})"),
                     [&](hub::commands::UiReply r) { got = std::move(r); }});
    // The reply must come before route_ui_call returns, as it is checked at once and the callback
    // refers to a local of this iteration.
    if (!got || !*got) {
      state.SkipWithError("cmd_get_log_tail failed");
      return;
    }
    lines = (*got)->value.size();
    benchmark::DoNotOptimize(got);
  }
  // The library may call this function several times with growing iteration counts; each call
  // overwrites the entry, so the last one stands.
  g_log_seconds["tail"] = std::chrono::duration<double>(SteadyClock::now() - t0).count() /
                          static_cast<double>(state.iterations());
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_ReadWholeLog(benchmark::State& state) {
  log_setup();
  const auto path = hub::log::log_file_path();
  const auto t0 = SteadyClock::now();
  for (auto _ : state) {
    // The whole file into a buffer of its size.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t at = 0;
    // read may return fewer bytes than asked for, so it continues from at until the buffer is full
    // or read gives 0 or an error.
    for (ssize_t n; at < text.size() && (n = ::read(fd, text.data() + at, text.size() - at)) > 0;) {
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(text.data());
  }
  g_log_seconds["read"] = std::chrono::duration<double>(SteadyClock::now() - t0).count() /
                          static_cast<double>(state.iterations());
}

BENCHMARK(BM_ReadWholeLog)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CmdGetLogTail500)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// A single iteration already starts ten processes, two for each of five rounds. Real time is used
// because the work happens in those children, not in this process.
BENCHMARK(BM_WindowToFirstRefresh)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes a copy because it sorts. An even count averages the middle two: {4, 1, 3, 2} gives 2.5. An
// empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the library's argument handling, which would reject the flag as unrecognized.
  if (argc > 1 && std::string_view(argv[1]) == "--hub-child") return hub_child();
  // An absolute path is needed because posix_spawn does not search PATH and argv[0] may be
  // relative.
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  // A benchmark filter can leave one half out; the ratio is printed only when both exist.
  if (g_log_seconds.contains("tail") && g_log_seconds.contains("read")) {
    std::printf(
        "\ncmd_get_log_tail(500) on a %zu MiB hub.log: %.2f ms; reading the file: %.2f ms;"
        " ratio %.2f\n",
        kLogBytes >> 20, g_log_seconds["tail"] * 1e3, g_log_seconds["read"] * 1e3,
        g_log_seconds["tail"] / g_log_seconds["read"]);
  }
  if (!g_runs["hub"].empty() && !g_runs["bare"].empty()) {
    // Extracts one field from each run and takes its median, so the figures in one column may come
    // from different runs.
    auto pick = [](const std::vector<Run>& runs, auto field) {
      std::vector<double> v;
      for (const Run& r : runs) v.push_back(field(r));
      return median(v);
    };
    auto ready = [](const Run& r) { return r.ready_ms; };
    auto rss = [](const Run& r) { return static_cast<double>(r.memory.rss_kib) / 1024; };
    auto pss = [](const Run& r) { return static_cast<double>(r.memory.pss_kib) / 1024; };
    auto procs = [](const Run& r) { return static_cast<double>(r.memory.processes); };
    const auto& h = g_runs["hub"];
    const auto& b = g_runs["bare"];
    std::printf("\nhub window against a bare WebKitGTK program (medians of %zu runs each)\n",
                h.size());
    std::printf("%-40s %10s %10s %8s\n", "", "hub", "bare", "ratio");
    std::printf("%-40s %10.1f %10.1f %8.2f\n", "window creation -> first refresh (ms)",
                pick(h, ready), pick(b, ready), pick(h, ready) / pick(b, ready));
    std::printf("%-40s %10.1f %10.1f %8.2f\n", "process tree RSS, summed (MiB)", pick(h, rss),
                pick(b, rss), pick(h, rss) / pick(b, rss));
    std::printf("%-40s %10.1f %10.1f %8.2f\n", "process tree PSS, summed (MiB)", pick(h, pss),
                pick(b, pss), pick(h, pss) / pick(b, pss));
    std::printf("%-40s %10.0f %10.0f\n", "processes in the tree", pick(h, procs), pick(b, procs));
  }
  benchmark::Shutdown();
  return 0;
}
