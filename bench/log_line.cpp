// What one INFO line of the hub's own kind ("WS 请求：action=hub.info") costs the thread that
// logs it, to hub.log in a private home, one write per line, from 1 and 4 threads at once. Each
// line is timed on its own; the p50 is the figure.
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/base/log.hpp"
#include "testing/temp_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLinesPerThread = 50000;

// Per-line times in nanoseconds, of every thread.
std::vector<double> time_lines(int threads) {
  std::vector<std::vector<double>> each(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      spdlog::logger& lg = hub::log::get("ws");
      auto& out = each[t];
      out.reserve(kLinesPerThread);
      for (int i = 0; i < kLinesPerThread; ++i) {
        const auto t0 = Clock::now();
        lg.info("WS 请求：action={}", "hub.info");
        out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& r : running) r.join();
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void report(const char* how) {
  for (const int threads : {1, 4}) {
    time_lines(threads);  // warm-up: buffers, page cache, the time text
    const auto ns = time_lines(threads);
    std::printf("%-28s %d thread(s): p50 %7.0f ns  p90 %7.0f ns  p99 %7.0f ns\n", how, threads,
                hub::bench::percentile(ns, 0.5), hub::bench::percentile(ns, 0.9),
                hub::bench::percentile(ns, 0.99));
  }
}

}  // namespace

int main() {
  hub::testing::TempHome home;
  if (!hub::log::init_logging()) return 1;
  report("one write per line");
  return 0;
}
