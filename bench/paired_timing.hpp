#pragma once
// A path and its reference timed in turn within one benchmark loop, so that whatever the
// machine (a shared disk above all) does at the time weighs on both alike; the medians and
// their ratio become the benchmark's counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace hub::bench {

class PairedTiming {
 public:
  // The microseconds f() took.
  template <typename F>
  static double time_us(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    std::forward<F>(f)();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }

  void add(double path_us, double reference_us) {
    path_.push_back(path_us);
    reference_.push_back(reference_us);
  }

  // "<path>_p50_us", "<reference>_p50_us" and "ratio" (path over reference).
  void report(benchmark::State& state, const std::string& path, const std::string& reference) {
    const double p = median(path_);
    const double r = median(reference_);
    state.counters[path + "_p50_us"] = p;
    state.counters[reference + "_p50_us"] = r;
    state.counters["ratio"] = r > 0 ? p / r : 0;
  }

 private:
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  std::vector<double> path_;
  std::vector<double> reference_;
};

}  // namespace hub::bench
