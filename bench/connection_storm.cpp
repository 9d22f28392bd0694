// Resident memory of the hub executable after a storm of WebSocket connections: 20,000 upgrades
// in waves of 4,000 open at once, each answering one request, then all closed. Reports the
// memory above idle once the last is gone, and the peak. HUB_STORM_PROGRAMS (programs separated
// by ':') measures other builds of the hub in the same run, in turn over HUB_BENCH_ROUNDS rounds
// (default 3).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/test/running_hub.hpp"

namespace {

using namespace std::chrono_literals;
using hub::app::test::connection_wave;
using hub::app::test::resident_kib;
using hub::app::test::RunningHub;
using Clock = std::chrono::steady_clock;

constexpr int kWaves = 5;
constexpr int kWaveSize = 4000;
constexpr int kWarmUp = 500;  // idle is the hub once its io threads have served connections
constexpr auto kStormLimit = 240s;

// Resident memory once it has settled: unchanged for a second, or after 10 s.
long settled_kib(int pid) {
  long last = resident_kib(pid).value_or(0);
  auto quiet_since = Clock::now();
  const auto deadline = quiet_since + 10s;
  while (Clock::now() < deadline && Clock::now() - quiet_since < 1s) {
    std::this_thread::sleep_for(100ms);
    const long now = resident_kib(pid).value_or(0);
    if (now != last) quiet_since = Clock::now();
    last = now;
  }
  return last;
}

void BM_ConnectionStorm(benchmark::State& state, const std::string& program) {
  for (auto _ : state) {
    RunningHub hub;
    hub.program = program;
    if (auto started = hub.start(); !started) {
      state.SkipWithError(("the hub did not start: " + program).c_str());
      return;
    }
    const int pid = hub.process->pid();
    const auto deadline = Clock::now() + kStormLimit;
    if (auto ok = connection_wave(hub, kWarmUp, deadline); !ok) {
      state.SkipWithError(ok.message());
      return;
    }
    const long idle = settled_kib(pid);
    long peak = idle;
    for (int w = 0; w < kWaves; ++w) {
      if (auto ok = connection_wave(hub, kWaveSize, deadline); !ok) {
        state.SkipWithError(ok.message());
        return;
      }
      peak = std::max(peak, resident_kib(pid).value_or(0));
    }
    const long after = settled_kib(pid);
    state.counters["idle_MiB"] = static_cast<double>(idle) / 1024;
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["after_MiB"] = static_cast<double>(after) / 1024;
    state.counters["above_idle_MiB"] = static_cast<double>(after - idle) / 1024;
  }
}

std::vector<std::string> programs() {
  std::vector<std::string> out;
  if (const char* list = std::getenv("HUB_STORM_PROGRAMS")) {
    std::stringstream s(list);
    for (std::string p; std::getline(s, p, ':');) {
      if (!p.empty()) out.push_back(p);
    }
  }
  if (out.empty()) out.emplace_back(HUB_EXECUTABLE);
  return out;
}

int rounds() {
  const char* r = std::getenv("HUB_BENCH_ROUNDS");
  return r != nullptr ? std::max(1, std::atoi(r)) : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // 4,000 client sockets at once.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const auto list = programs();
  for (int r = 0; r < rounds(); ++r) {
    for (const auto& p : list) {
      benchmark::RegisterBenchmark(("BM_ConnectionStorm/" + p).c_str(), BM_ConnectionStorm, p)
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
