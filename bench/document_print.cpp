// Documents through the print-queue layer: pages per second of a 100-page A4 shipping document
// rendered at 300 dpi and sent to a private cupsd (a raw queue into a file), beside pdftoppm
// rendering the same file at the same resolution, round by round in the same run (the median
// ratio is the figure); and the memory of the process around a 500-page job that follows a
// 100-page one: its peak above the resident size before it (VmHWM after a reset, less VmRSS)
// and what stayed resident after it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/platform/print_queue.hpp"
#include "core/print/document.hpp"
#include "core/rt/process.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/temp_env.hpp"
#include "testing/test_pdf.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Bench {
  hub::testing::PrivateCupsd cupsd;
  hub::testing::TempDir dir;
  boost::asio::thread_pool pool{1};
  hub::print::DocumentEnv env{hub::print::PrintEnv(pool, nullptr),
                              hub::platform::print_queue::cups_backend(cupsd.server()),
                              fs::path(HUB_PDF_ENGINE_DIR), nullptr};

  Bench() { cupsd.add_queue("file"); }
  ~Bench() {
    pool.stop();
    pool.join();
  }

  fs::path document(int pages) {
    const fs::path path = dir.path() / ("doc-" + std::to_string(pages) + ".pdf");
    if (!fs::exists(path))
      std::ofstream(path, std::ios::binary) << hub::testing::make_document_pdf(pages);
    return path;
  }

  // Seconds to print the file on the file queue; negative on failure.
  double print(const fs::path& pdf) {
    hub::base::PrinterEntry printer;
    printer.device_id = "spooler:file";
    printer.name = "bench";
    printer.connection = "spooler";
    printer.address = "file";
    printer.kind = "document";
    const std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto r = hub::print::print_pdf_on_queue(printer, pdf, {"a4", "none", 1}, cancel, env);
    if (!r) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Seconds for pdftoppm -r 300 to write every page as a PPM into a scratch directory, its
  // finished pages deleted as it goes; negative on failure.
  double pdftoppm(const fs::path& pdf) {
    const fs::path scratch = dir.path() / "ppm";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::atomic<bool> running{true};
    std::thread sweeper([&] {
      while (running) {
        // Every page but the newest is complete.
        std::vector<fs::path> pages;
        for (const auto& e : fs::directory_iterator(scratch)) pages.push_back(e.path());
        std::sort(pages.begin(), pages.end());
        if (pages.size() > 1) {
          for (std::size_t i = 0; i + 1 < pages.size(); ++i) fs::remove(pages[i]);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto start = Clock::now();
    auto out =
        hub::rt::run_capture({"pdftoppm", "-r", "300", pdf.string(), (scratch / "p").string()},
                             std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    running = false;
    sweeper.join();
    fs::remove_all(scratch);
    return out && out->status.success() ? seconds : -1;
  }
};

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in MB; negative when missing.
double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return -1;
}

int rounds() {
  const char* text = std::getenv("HUB_BENCH_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

Bench& bench() {
  static Bench b;
  return b;
}

void BM_DocumentPagesPerSecond(benchmark::State& state) {
  constexpr int kPages = 100;
  Bench& b = bench();
  const fs::path pdf = b.document(kPages);
  std::vector<double> hub_rates;
  std::vector<double> ppm_rates;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      const double hub_s = b.print(pdf);
      const double ppm_s = b.pdftoppm(pdf);
      if (hub_s <= 0 || ppm_s <= 0) {
        state.SkipWithError("a run failed");
        return;
      }
      hub_rates.push_back(kPages / hub_s);
      ppm_rates.push_back(kPages / ppm_s);
      ratios.push_back(hub_rates.back() / ppm_rates.back());
    }
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  state.counters["hub_pages_per_s"] = hub::bench::median(hub_rates);
  state.counters["pdftoppm_pages_per_s"] = hub::bench::median(ppm_rates);
  state.counters["ratio_hub_to_pdftoppm"] = hub::bench::median(ratios);
  state.counters["ratio_min"] = *low;
  state.counters["ratio_max"] = *high;
  state.counters["pages_per_120s"] = hub::bench::median(hub_rates) * 120;
}

void BM_DocumentPeakMemory(benchmark::State& state) {
  Bench& b = bench();
  const fs::path hundred = b.document(100);
  const fs::path five_hundred = b.document(500);
  double fresh = 0;
  double before = 0;
  double peak = 0;
  double after = 0;
  for (auto _ : state) {
    fresh = status_mb("VmRSS:");
    if (b.print(hundred) < 0) {
      state.SkipWithError("the 100-page job failed");
      return;
    }
    before = status_mb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
    if (b.print(five_hundred) < 0) {
      state.SkipWithError("the 500-page job failed");
      return;
    }
    peak = status_mb("VmHWM:");
    after = status_mb("VmRSS:");
  }
  state.counters["kept_after_100_mb"] = before - fresh;
  state.counters["rss_before_500_mb"] = before;
  state.counters["peak_500_pages_mb"] = peak;
  state.counters["peak_above_before_mb"] = peak - before;
  state.counters["kept_after_500_mb"] = after - before;
}

BENCHMARK(BM_DocumentPagesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DocumentPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
