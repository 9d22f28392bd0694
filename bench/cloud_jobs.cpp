// Cloud print jobs: draining a pull of 100 queued label rows from the fake cloud (claim, print
// at a loopback printer, write-back for each) against print_zpl of the same 100 labels straight
// to the same printer; the ratio of the two rows/s is the figure. And a Realtime session wired
// to the executor as the hub wires it: from a notification leaving the fake to the label's last
// byte at the printer and to the write-back arriving at the fake, p50/p99.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/base/config_store.hpp"
#include "core/cloud/job_intake.hpp"
#include "core/cloud/print_job.hpp"
#include "core/cloud/realtime_session.hpp"
#include "core/print/label.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_printer.hpp"
#include "testing/fake_realtime.hpp"
#include "testing/usb_fake.hpp"

namespace {

using nlohmann::json;
constexpr int kRows = 100;
const std::string kZpl = "^XA^CF0,40^FO40,40^FDORDER 12345^FS^FO40,100^BCN,80^FD0012345^FS^XZ";

// The fakes, the runtime and the job environment that the benchmarks share. Declaration order
// matters: `realtime` and `client` are built from `fake`, `config`, `task` and `client` from the
// runtime's blocking pool, and `env` from `config`, `diag` and `task`.
struct Setup {
  hub::testing::FakeCloud fake;
  hub::testing::FakeRealtime realtime{fake};
  hub::testing::FakePrinter printer;
  hub::rt::Runtime runtime{2, 8};
  hub::base::ConfigStore config{hub::base::HubConfig{}, runtime.blocking_pool()};
  hub::testing::RecordingDiagSink diag;
  hub::print::PrintTaskEnv task{.blocking_pool = runtime.blocking_pool(),
                                .usb = std::make_shared<hub::platform::usb::FakeBackend>()};
  hub::cloud::PrintJobEnv env{config, diag, task};
  hub::cloud::CloudClient client = hub::cloud::new_cloud_client(
      fake.base_url(), hub::base::Secret(std::string("anon")), "org-1",
      hub::platform::http::Client::create_trusting_only(fake.ca_pem()), runtime.blocking_pool());
  hub::cloud::DeviceMapping mapping{{"a1", "Label A"}};
  hub::base::PrinterEntry label;
  // Runs on across calls, so the first batch is r0 to r99 and the next starts at r100; no id comes
  // twice.
  int next_id = 0;

  Setup() {
    label.device_id = "net:" + printer.address();
    // Must stay equal to the name in `mapping`: the queued rows carry the device id a1, which is
    // mapped to "Label A".
    label.name = "Label A";
    label.connection = "network";
    label.address = printer.address();
    label.kind = "label";
    config.write_blocking()->printers = {label};
    fake.create_table("print_jobs");
    fake.create_table("lumaroks");
    fake.create_table("devices");
  }
  // The body runs before the members are destroyed, so the runtime is stopped while everything its
  // tasks use still exists.
  ~Setup() { runtime.stop(); }
  void queue_rows() {
    json rows = json::array();
    for (int i = 0; i < kRows; ++i) {
      rows.push_back({{"id", fmt::format("r{}", next_id++)},
                      {"organization_id", "org-1"},
                      {"device_id", "a1"},
                      {"status", "queued"},
                      {"zpl_content", kZpl}});
    }
    fake.put_rows("print_jobs", rows);
  }
};

// Built on the first call and kept until the program ends. Rows, requests and the printer's byte
// count therefore carry over from one benchmark to the next, and a measurement has to take its own
// starting values.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_PullDrain100LabelRows(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration needs fresh rows, because the previous pull has already worked through its
    // own; queuing them is kept out of the time.
    s.queue_rows();
    state.ResumeTiming();
    s.runtime.block_on(hub::cloud::pull_queued_print_jobs(s.env, s.client, s.mapping));
  }
  // Counts rows, not pulls: 20 iterations of 100 rows are 2000 items, which makes the rate
  // comparable with the direct print below.
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Sends the labels strictly one after another: each print is awaited before the next begins. The
// first failure throws, so a run with missing labels does not pass as a full one.
boost::asio::awaitable<void> print_labels(Setup* s) {
  const hub::print::PrintEnv transport = hub::print::transport_env(s->task);
  const std::optional<hub::base::PaperSize> no_paper;
  for (int i = 0; i < kRows; ++i) {
    auto printed = co_await hub::print::print_zpl(s->label, kZpl, 1, no_paper, transport);
    if (!printed) throw std::runtime_error("print failed");
  }
}

void BM_PrintZpl100Labels(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.runtime.block_on(print_labels(&s));
  state.SetItemsProcessed(state.iterations() * kRows);
}

// --- Realtime notification to print and write-back ----------------------------------------------

using SteadyClock = std::chrono::steady_clock;
constexpr int kLatencySamples = 300;

// Takes the samples by value because it sorts them. With 300 samples p50 reads index 150 and p99
// index 297; the min keeps q = 1 on the last element, and an empty set gives 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The job channel's environment as start-up builds it: the real executor and pull.
hub::cloud::JobChannelEnv realtime_env(Setup& s) {
  // The client factory captures its own copy of the certificate text, so it can be called after
  // this function has returned.
  std::string ca = s.fake.ca_pem();
  hub::cloud::LedgerEnv ledger{s.config, s.runtime.blocking_pool(), &hub::rt::system_clock(), [ca] {
                                 return hub::platform::http::Client::create_trusting_only(ca);
                               }};
  hub::cloud::JobIntake intake;
  // Points into the static Setup, so it stays valid for as long as the session runs jobs through
  // it.
  hub::cloud::PrintJobEnv* jobs = &s.env;
  intake.execute = [jobs](hub::cloud::CloudClient c, hub::cloud::DeviceMapping m, json row) {
    return hub::cloud::execute_print_job(*jobs, std::move(c), std::move(m), std::move(row));
  };
  intake.pull = [](hub::cloud::CloudClient c, hub::cloud::DeviceMapping m,
                   hub::cloud::PrintJobRunner run) {
    return hub::cloud::pull_queued_print_jobs(std::move(c), std::move(m), std::move(run));
  };
  hub::cloud::CloudTimings timings;
  // No heartbeat or safety tick inside the measurement: both tick once at the start.
  timings.heartbeat_period = std::chrono::hours(1);
  timings.ledger_period = std::chrono::hours(1);
  return hub::cloud::JobChannelEnv{ledger, std::move(intake), timings};
}

// Used both for the stored row and for the notification about it, so the two agree on every field.
json queued_row(const std::string& id) {
  return {{"id", id},           {"organization_id", "org-1"}, {"device_id", "a1"},
          {"status", "queued"}, {"job_kind", "label"},        {"zpl_content", kZpl}};
}

// Carry the samples out of the benchmark to main, which prints them after the runs.
std::vector<double> g_to_print_us;
std::vector<double> g_to_write_back_us;

// A row that is not in the table counts as not done.
bool row_done(Setup& s, const std::string& id) {
  for (const auto& r : s.fake.rows("print_jobs")) {
    if (r.value("id", "") == id) return r.value("status", "") == "done";
  }
  return false;
}

// Waits for the PATCH that writes `id` back "done", looking at the requests from index `seen`
// on (moved past those looked at).
bool wait_write_back(Setup& s, const std::string& id, std::size_t& seen) {
  // Matched as a substring, so "id=eq.rt-1" also fits a request for rt-12. Callers clear the
  // request log and then notify one job at a time, which keeps other ids out.
  const std::string target = "id=eq." + id;
  for (;;) {
    const auto requests = s.fake.requests();
    for (; seen < requests.size(); ++seen) {
      const auto& r = requests[seen];
      // Both conditions are needed: a PATCH of the same row that sets some other status is not the
      // write-back.
      if (r.method == "PATCH" && r.target.find(target) != std::string::npos &&
          r.body.find("\"done\"") != std::string::npos) {
        return true;
      }
    }
    // Everything up to `seen` has been looked at, so this waits for one more: after 3 requests it
    // waits for the 4th. False means that none came.
    if (!s.fake.wait_for_requests(seen + 1)) return false;
  }
}

void BM_NotificationToPrintAndWriteBack(benchmark::State& state) {
  Setup& s = setup();
  // The fake may already hold texts, so the wait below counts from here.
  const std::size_t texts = s.realtime.texts().size();
  auto session = boost::asio::co_spawn(
      boost::asio::make_strand(s.runtime.executor()),
      hub::cloud::run_realtime_jobs(realtime_env(s), s.client, s.mapping, "hub-1"),
      boost::asio::use_future);
  if (!s.realtime.wait_for_texts(texts + 2)) {
    state.SkipWithError("no Realtime session");
    return;
  }
  // One job first: what a job sends the printer, counted once the printer has seen the
  // client's end (the write-back may arrive before the printer has read it all).
  s.printer.wait_client_ends(s.printer.connections());
  // Read only after the earlier connections have ended, so bytes of previous benchmarks do not
  // count towards this label.
  const std::size_t bytes0 = s.printer.total_received();
  s.fake.clear_requests();
  s.fake.put_rows("print_jobs", json::array({queued_row("rt-warm")}));
  s.realtime.notify_insert(queued_row("rt-warm"));
  std::size_t warm_seen = 0;
  if (!wait_write_back(s, "rt-warm", warm_seen)) {
    state.SkipWithError("the notified job was not written back");
    return;
  }
  s.printer.wait_client_ends(s.printer.connections());
  const std::size_t label_bytes = s.printer.total_received() - bytes0;
  // A job may send more than the bare ZPL but never less, so a smaller count means the label did
  // not arrive in full.
  if (label_bytes < kZpl.size()) {
    state.SkipWithError("the printer did not get the label");
    return;
  }
  std::vector<double> to_print;
  std::vector<double> to_write_back;
  int n = 0;
  for (auto _ : state) {
    // The benchmark is registered for one iteration; the samples come from this inner loop.
    for (int i = 0; i < kLatencySamples; ++i) {
      const std::string id = fmt::format("rt-{}", n++);
      const json row = queued_row(id);
      // The row must be in the table before the notification goes out, since the write-back
      // updates it. Storing it happens before t0 and is not timed.
      s.fake.put_rows("print_jobs", json::array({row}));
      s.printer.wait_client_ends(s.printer.connections());  // the last job's bytes are in
      const std::size_t bytes = s.printer.total_received();
      // A short log: each wake below copies it.
      s.fake.clear_requests();
      std::size_t seen = 0;
      const auto t0 = SteadyClock::now();
      s.realtime.notify_insert(row);
      // Relies on each job sending as many bytes as the warm-up job, which holds while all use the
      // same kZpl. With 5000 bytes received and a label of 80, it waits for 5080.
      s.printer.wait_received(bytes + label_bytes);
      const auto t1 = SteadyClock::now();
      if (!wait_write_back(s, id, seen)) {
        state.SkipWithError("no write-back");
        return;
      }
      // Both spans start at t0, so the write-back figure includes the printing. As it is looked
      // for only after the print wait, it is never below the print figure.
      const auto t2 = SteadyClock::now();
      to_print.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      to_write_back.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
    }
  }
  s.realtime.send_close();
  // Bounded, so a session that does not end cannot hold up the program here.
  session.wait_for(std::chrono::seconds(10));
  // `n` is already one past the last job: after 300 samples the last id is rt-299.
  if (!row_done(s, fmt::format("rt-{}", n - 1))) state.SkipWithError("the last job is not done");
  state.counters["print_p50_us"] = percentile(to_print, 0.50);
  state.counters["print_p99_us"] = percentile(to_print, 0.99);
  state.counters["write_back_p50_us"] = percentile(to_write_back, 0.50);
  state.counters["write_back_p99_us"] = percentile(to_write_back, 0.99);
  g_to_print_us = std::move(to_print);
  g_to_write_back_us = std::move(to_write_back);
}

// Wall time is used because the work happens on the runtime's threads, which the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_PullDrain100LabelRows)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_PrintZpl100Labels)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_NotificationToPrintAndWriteBack)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Empty when the latency benchmark was filtered out or gave up early; then there is nothing to
  // summarise.
  if (!g_to_print_us.empty()) {
    std::printf(
        "\nRealtime notification at the fake (%zu label jobs, one at a time)\n"
        "  -> label's last byte at the printer: p50 %.0f us, p99 %.0f us\n"
        "  -> write-back at the fake:           p50 %.0f us, p99 %.0f us\n",
        g_to_print_us.size(), percentile(g_to_print_us, 0.50), percentile(g_to_print_us, 0.99),
        percentile(g_to_write_back_us, 0.50), percentile(g_to_write_back_us, 0.99));
  }
  benchmark::Shutdown();
  return 0;
}
