// A log call that its level filters out, as every helper in the code base makes it: the
// logger looked up by target, then the level check. Beside it the floor, a reference resolved
// once. Both from 1, 4 and 8 threads at once; the ratio get/floor is the figure.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include "core/base/log.hpp"

namespace {

// Loggers are off until logging is set up: every call here is filtered out, as a debug line is.
void BM_LogGetFiltered(benchmark::State& state) {
  for (auto _ : state) {
    spdlog::logger& l = hub::log::get("ws");
    l.debug("request {}", 1);
    benchmark::DoNotOptimize(&l);
  }
}

void BM_ResolvedOnceFiltered(benchmark::State& state) {
  static spdlog::logger& resolved = hub::log::get("ws");
  for (auto _ : state) {
    spdlog::logger& l = resolved;
    l.debug("request {}", 1);
    benchmark::DoNotOptimize(&l);
  }
}

}  // namespace

BENCHMARK(BM_LogGetFiltered)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_ResolvedOnceFiltered)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
