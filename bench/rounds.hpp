#pragma once
// What benchmarks that measure a path and its reference in turn share: the number of rounds,
// and the statistics of the samples.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace hub::bench {

// The value below which the fraction `q` of the samples lie; 0 for none.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The middle sample (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// How many rounds the benchmarks that measure the hub and its reference in turn run:
// HUB_BENCH_ROUNDS, else 7.
inline int alternating_rounds() {
  const char* rounds = std::getenv("HUB_BENCH_ROUNDS");
  return rounds != nullptr ? std::max(1, std::atoi(rounds)) : 7;
}

}  // namespace hub::bench
