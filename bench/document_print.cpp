// Documents through the print-queue layer: pages per second of a 100-page A4 shipping document
// rendered at 300 dpi and sent to a private cupsd (a queue into /dev/null), beside pdftoppm
// rendering the same file at the same resolution in the same run (the ratio is the figure),
// and the peak memory of 50 and 500 pages.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

  Bench() { cupsd.add_null_queue("null"); }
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

  // Seconds to print the file on the null queue; negative on failure.
  double print(const fs::path& pdf) {
    hub::base::PrinterEntry printer;
    printer.device_id = "spooler:null";
    printer.name = "bench";
    printer.connection = "spooler";
    printer.address = "null";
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

long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The peak resident size while printing, in MB, measured from a reset peak.
double peak_mb(Bench& b, const fs::path& pdf) {
  std::ofstream("/proc/self/clear_refs") << "5";
  if (b.print(pdf) < 0) return -1;
  return static_cast<double>(vm_hwm_kib()) / 1024.0;
}

Bench& bench() {
  static Bench b;
  return b;
}

void BM_DocumentPagesPerSecond(benchmark::State& state) {
  constexpr int kPages = 100;
  Bench& b = bench();
  const fs::path pdf = b.document(kPages);
  double hub_s = 0;
  double ppm_s = 0;
  for (auto _ : state) {
    hub_s = b.print(pdf);
    ppm_s = b.pdftoppm(pdf);
  }
  if (hub_s <= 0 || ppm_s <= 0) {
    state.SkipWithError("a run failed");
    return;
  }
  const double hub_rate = kPages / hub_s;
  const double ppm_rate = kPages / ppm_s;
  state.counters["hub_pages_per_s"] = hub_rate;
  state.counters["pdftoppm_pages_per_s"] = ppm_rate;
  state.counters["ratio_hub_to_pdftoppm"] = hub_rate / ppm_rate;
  state.counters["pages_per_120s"] = hub_rate * 120;
}

void BM_DocumentPeakMemory(benchmark::State& state) {
  Bench& b = bench();
  const fs::path fifty = b.document(50);
  const fs::path five_hundred = b.document(500);
  double mb50 = 0;
  double mb500 = 0;
  for (auto _ : state) {
    mb50 = peak_mb(b, fifty);
    mb500 = peak_mb(b, five_hundred);
  }
  state.counters["peak_mb_50_pages"] = mb50;
  state.counters["peak_mb_500_pages"] = mb500;
}

BENCHMARK(BM_DocumentPagesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DocumentPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
