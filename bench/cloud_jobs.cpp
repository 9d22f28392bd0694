// Cloud print jobs: draining a pull of 100 queued label rows from the fake cloud (claim, print
// at a loopback printer, write-back for each) against print_zpl of the same 100 labels straight
// to the same printer; the ratio of the two rows/s is the figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/config_store.hpp"
#include "core/cloud/print_job.hpp"
#include "core/print/label.hpp"
#include "core/rt/runtime.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_printer.hpp"
#include "testing/usb_fake.hpp"

namespace {

using nlohmann::json;
constexpr int kRows = 100;
const std::string kZpl = "^XA^CF0,40^FO40,40^FDORDER 12345^FS^FO40,100^BCN,80^FD0012345^FS^XZ";

struct Setup {
  hub::testing::FakeCloud fake;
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
  int next_id = 0;

  Setup() {
    label.device_id = "net:" + printer.address();
    label.name = "Label A";
    label.connection = "network";
    label.address = printer.address();
    label.kind = "label";
    config.write_blocking()->printers = {label};
    fake.create_table("print_jobs");
  }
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

Setup& setup() {
  static Setup s;
  return s;
}

void BM_PullDrain100LabelRows(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.queue_rows();
    state.ResumeTiming();
    s.runtime.block_on(hub::cloud::pull_queued_print_jobs(s.env, s.client, s.mapping));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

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

BENCHMARK(BM_PullDrain100LabelRows)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_PrintZpl100Labels)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
