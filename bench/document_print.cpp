// Documents through the print-queue layer: pages per second of a 100-page A4 shipping document
// rendered at 300 dpi and sent to a private cupsd (a raw queue into a file), beside pdftoppm
// rendering the same file at the same resolution, round by round in the same run (the median
// ratio is the figure); and the memory around a 500-page job that follows a 100-page one (its
// peak, VmHWM after a reset, and what stayed resident) of the document path called in this
// process, of the hub's services in this process asked over their WebSocket, and of the
// ternvale-hub executable as a user runs it.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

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

#include "app/test/running_hub.hpp"
#include "bench/bench_support.hpp"
#include "core/platform/base64.hpp"
#include "core/platform/print_queue.hpp"
#include "core/print/document.hpp"
#include "core/rt/process.hpp"
#include "testing/private_cupsd.hpp"
#include "testing/temp_env.hpp"
#include "testing/test_pdf.hpp"
#include "testing/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The document printer on the file queue of the private cupsd.
hub::base::PrinterEntry file_queue_printer() {
  hub::base::PrinterEntry p;
  p.device_id = "spooler:file";
  p.name = "bench";
  p.connection = "spooler";
  p.address = "file";
  p.kind = "document";
  return p;
}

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
    const std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto r =
        hub::print::print_pdf_on_queue(file_queue_printer(), pdf, {"a4", "none", 1}, cancel, env);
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

// A size line of a process's status ("VmHWM:", "VmRSS:") in MB; negative when missing.
double status_mb(std::string_view key, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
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

// Sends a "printer.print_document" of the file on `client` and waits for its
// "print.job_completed"; true when it completed with "ok".
bool print_over_ws(hub::testing::SimpleWsClient& client, const std::string& token,
                   const fs::path& pdf, const std::string& id) {
  std::ifstream in(pdf, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const nlohmann::json request = {
      {"id", id},
      {"action", "printer.print_document"},
      {"token", token},
      {"params",
       {{"device_id", "spooler:file"}, {"data_base64", hub::platform::base64_encode(bytes)}}}};
  auto reply = client.request(id, request.dump(), 30s);
  if (!reply) return false;
  const auto answer = nlohmann::json::parse(*reply, nullptr, false);
  if (!answer.value("ok", false)) return false;
  const std::string job = answer["data"].value("job_id", "");
  for (;;) {
    auto text = client.recv_text(150s);
    if (!text) return false;
    const auto event = nlohmann::json::parse(*text, nullptr, false);
    if (event.value("event", "") != "print.job_completed") continue;
    if (event["data"].value("job_id", "") != job) continue;
    return event["data"].value("ok", false);
  }
}

// Memory of a hub around a 100-page and then a 500-page job, in MB.
struct JobMemory {
  double idle = 0;
  double before = 0;  // after the 100-page job
  double peak = 0;    // during the 500-page job
  double after = 0;

  void report(benchmark::State& state) const {
    state.counters["rss_idle_mb"] = idle;
    state.counters["kept_after_100_mb"] = before - idle;
    state.counters["peak_500_pages_mb"] = peak;
    state.counters["peak_above_before_mb"] = peak - before;
    state.counters["kept_after_500_mb"] = after - before;
  }
};

// Runs the two jobs through `print` ("m100", "m500") and reads the sizes of `process`; false
// when a job failed.
template <typename Print>
bool measure_jobs(Bench& b, const std::string& process, const Print& print, JobMemory& m) {
  m.idle = status_mb("VmRSS:", process);
  if (!print(b.document(100), "m100")) return false;
  m.before = status_mb("VmRSS:", process);
  std::ofstream("/proc/" + process + "/clear_refs") << "5";  // VmHWM starts again from VmRSS
  if (!print(b.document(500), "m500")) return false;
  m.peak = status_mb("VmHWM:", process);
  m.after = status_mb("VmRSS:", process);
  return true;
}

// The document path alone, called in this process.
void BM_DocumentPeakMemory(benchmark::State& state) {
  Bench& b = bench();
  auto print = [&](const fs::path& pdf, const std::string&) { return b.print(pdf) >= 0; };
  JobMemory m;
  for (auto _ : state) {
    if (!measure_jobs(b, "self", print, m)) state.SkipWithError("a job failed");
  }
  m.report(state);
}

// The hub itself, in process: its services on their runtimes, asked over its WebSocket.
struct HubInProcess {
  static constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
  hub::testing::TempHome home;
  hub::testing::TempDir runtime;
  hub::bench::RunningServices running;

  explicit HubInProcess(Bench& b) {
    home.env().set("XDG_RUNTIME_DIR", runtime.path().string());
    hub::base::HubConfig config = hub::bench::config_paired_with(std::string(kToken));
    config.printers.push_back(file_queue_printer());
    hub::app::HubOptions options;
    options.print_queues = hub::platform::print_queue::cups_backend(b.cupsd.server());
    running = hub::bench::start_hub(std::move(config), std::move(options));
  }
};

void BM_HubInProcessDocumentMemory(benchmark::State& state) {
  Bench& b = bench();
  HubInProcess hub_process(b);
  auto client = hub::testing::SimpleWsClient::connect(hub_process.running.port, 10s);
  if (!client) {
    state.SkipWithError("no connection");
    return;
  }
  auto print = [&](const fs::path& pdf, const std::string& id) {
    return print_over_ws(*client, std::string(HubInProcess::kToken), pdf, id);
  };
  JobMemory m;
  for (auto _ : state) {
    if (!measure_jobs(b, "self", print, m)) state.SkipWithError("a job failed");
  }
  m.report(state);
}

// The ternvale-hub executable as a user runs it (default configuration and log), its sizes
// read from its own /proc entry.
void BM_ExecutableDocumentMemory(benchmark::State& state) {
  Bench& b = bench();
  hub::testing::TempDir runtime;
  hub::app::test::RunningHub hub_process;
  hub_process.extra_env = {{"CUPS_SERVER", b.cupsd.server()},
                           {"XDG_RUNTIME_DIR", runtime.path().string()}};
  auto client = hub_process.start() ? hub::testing::SimpleWsClient::connect(hub_process.port, 10s)
                                    : std::unexpected(std::string("the hub did not start"));
  const std::string token = client ? hub_process.pair(*client) : std::string();
  if (token.empty()) {
    state.SkipWithError("no paired connection to the hub");
    return;
  }
  const hub::base::PrinterEntry printer = file_queue_printer();
  const auto registered = hub::app::test::call_action(
      *client, "register", "device.register", token,
      {{"device_id", printer.device_id}, {"name", printer.name}, {"kind", printer.kind}});
  if (!registered.value("ok", false)) {
    state.SkipWithError("the queue printer was not registered");
    return;
  }
  auto print = [&](const fs::path& pdf, const std::string& id) {
    return print_over_ws(*client, token, pdf, id);
  };
  JobMemory m;
  for (auto _ : state) {
    if (!measure_jobs(b, std::to_string(hub_process.process->pid()), print, m)) {
      state.SkipWithError("a job failed");
    }
  }
  m.report(state);
}

BENCHMARK(BM_DocumentPagesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DocumentPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HubInProcessDocumentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ExecutableDocumentMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
