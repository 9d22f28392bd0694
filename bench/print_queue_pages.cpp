// A4 pages at 300 dpi through the CUPS print-queue backend into a private cupsd's /dev/null
// queue: the time per page, and the peak resident memory above the caller's one page buffer,
// which must not grow with the number of pages.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform/print_queue.hpp"
#include "testing/private_cupsd.hpp"

namespace {

namespace pq = hub::platform::print_queue;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

// The kB of a "Vm..." line of /proc/self/status.
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A white page with dark lines across it, like text, and a coloured block, like a logo: the
// page goes out in colour.
std::vector<std::uint8_t> text_like_page() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kWidth) * kHeight * 4, 0xff);
  for (int y = 60; y < 180; ++y) {
    for (int x = 60; x < 400; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      p[0] = 0xc0, p[1] = 0x40, p[2] = 0x10;
    }
  }
  for (int y = 200; y < kHeight - 200; y += 60) {
    for (int dy = 0; dy < 30; ++dy) {
      for (int x = 200 + (y % 7) * 10; x < kWidth - 200; ++x) {
        if ((x / 25) % 5 == 4) continue;  // gaps between "words"
        std::uint8_t* p = &px[(static_cast<std::size_t>(y + dy) * kWidth + x) * 4];
        p[0] = p[1] = p[2] = 0x20;
      }
    }
  }
  return px;
}

void BM_A4PagesAt300Dpi(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  hub::testing::PrivateCupsd cupsd;
  cupsd.add_null_queue("bench_null");
  auto backend = pq::cups_backend(cupsd.server());
  const std::vector<std::uint8_t> buffer = text_like_page();
  const pq::Bitmap bitmap{buffer.data(), kWidth, kHeight};
  double base_mb = 0, peak_mb = 0, seconds = 0;
  for (auto _ : state) {
    auto queue = backend->open("bench_null");
    if (!queue) return state.SkipWithError(queue.error().text.c_str());
    auto base = (*queue)->read_device_mode();
    auto mode = (*queue)->apply(*base, {pq::Paper::A4, pq::Sides::OneSided, 1});
    auto context = (*queue)->create_context(*mode);
    if (!context) return state.SkipWithError(context.error().text.c_str());
    base_mb = status_mb("VmRSS");
    reset_peak();
    const auto start = Clock::now();
    auto doc = (*context)->start_document("Ternvale Document");
    if (!doc) return state.SkipWithError(doc.error().text.c_str());
    for (int i = 0; i < pages; ++i) {
      if (!(*doc)->start_page() || !(*doc)->draw_page(bitmap) || !(*doc)->end_page()) {
        return state.SkipWithError("a page failed");
      }
    }
    if (!(*doc)->finish()) return state.SkipWithError("finish failed");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak_mb = status_mb("VmHWM");
  }
  state.counters["rss_before_mb"] = base_mb;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["backend_peak_mb"] = peak_mb - base_mb;
  state.counters["ms_per_page"] = seconds * 1000.0 / pages;
}

BENCHMARK(BM_A4PagesAt300Dpi)
    ->Arg(1)
    ->Arg(50)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
