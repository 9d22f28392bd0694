// The update download: a 100 MiB bundle fetched over loopback TLS and verified (minisign,
// BLAKE2b-512) against `curl -o` + `sha256sum` of the same body, with the progress events per
// MiB and the peak memory; and the print-activity check on a 10 MiB hub.log against reading it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/log.hpp"
#include "core/platform/fs.hpp"
#include "core/update/bundle_download.hpp"
#include "core/update/print_guard.hpp"
#include "core/update/test/minisign_cli.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace hub;

// Times two pairs: the updater's download with verification against command line tools, and the
// print-activity check against a plain read of the log. Served and BigLog prepare the inputs once,
// on first use, and live until the program exits, so the making of the body, signature and log
// stays outside the timed loops. Both members of a pair draw on the same prepared data. The sizes
// below also enter the reported rates.
constexpr std::size_t kBundleBytes = std::size_t{100} << 20;
constexpr std::size_t kLogBytes = std::size_t{10} << 20;

// Linux gives ru_maxrss in KiB. It is a high-water mark for the process's whole life, so it
// includes building the 100 MiB body, while memory used by the curl child does not appear.
double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// home must stay declared before ca_file, whose initializer calls home.root().
struct Served {
  hub::testing::TempHome home;
  update::test::MinisignCli key;
  hub::testing::FakeCloud server;
  std::string signature;
  std::filesystem::path ca_file = home.root() / "ca.pem";
  Served() {
    std::string body(kBundleBytes, '\0');
    // Fills the body with bits 24 to 31 of the product, a repeatable pattern that is not flat: i =
    // 0, 1, 2 give the bytes 0, 158 and 60.
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>(i * 2654435761u >> 24);
    signature = key.sign(body);
    server.script(hub::testing::FakeAnswer{.target_prefix = "/b.tar.gz", .body = body, .times = 0});
    // The temporary stream closes at the end of this statement, so the certificate is fully on
    // disk before curl reads it.
    std::ofstream(ca_file) << server.ca_pem();
  }
  std::string url() const { return server.base_url() + "/b.tar.gz"; }
};

Served& served() {
  static Served s;
  return s;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  Served& s = served();
  const auto client = platform::http::Client::create_trusting_only(s.server.ca_pem());
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto got = update::download_verified(
        client, s.url(), s.signature, s.key.public_key(), {},
        [&pieces](std::size_t, std::optional<std::uint64_t>) { ++pieces; });
    if (!got) state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
  // Progress calls per run, divided by the bundle's 100 MiB: 32000 calls over 5 runs are 6400 per
  // run, or 64 per MiB. The 100.0 has to follow kBundleBytes.
  state.counters["events_per_MiB"] =
      static_cast<double>(pieces) / static_cast<double>(state.iterations()) / 100.0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlAndSha256(benchmark::State& state) {
  Served& s = served();
  const auto out = s.home.root() / "curl.bin";
  // The && hands a curl failure on to system's result, so a failed transfer is not timed as a good
  // one.
  const std::string command =
      fmt::format("curl -s --cacert '{}' -o '{}' '{}' && sha256sum '{}' >/dev/null",
                  s.ca_file.string(), out.string(), s.url(), out.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
// Real time, since the work is done in child processes whose CPU time this thread's clock does not
// show.
BENCHMARK(BM_CurlAndSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// home is constructed before the constructor body runs, so log_file_path() is asked for with the
// temporary home in place. The stream closes when the constructor ends, leaving the file complete
// for the first reader.
struct BigLog {
  hub::testing::TempHome home;
  BigLog() {
    std::filesystem::create_directories(log::log_file_path().parent_path());
    std::ofstream f(log::log_file_path(), std::ios::binary);
    std::size_t written = 0;
    const std::string line =
        "2026-03-01 09:00:00 [INFO] ws: 收到打印任务：job_id=j1，打印机=P（USB），1 份，120 字节\n";
    // Whole lines are written, so the file passes the target by less than one line.
    while (written < kLogBytes) {
      f << line;
      written += line.size();
    }
  }
};

BigLog& big_log() {
  static BigLog l;
  return l;
}

void BM_DetectPrintActivity(benchmark::State& state) {
  (void)big_log();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        update::detect_print_activity(std::nullopt, std::chrono::system_clock::now()));
  }
}
BENCHMARK(BM_DetectPrintActivity)->Unit(benchmark::kMicrosecond);

void BM_ReadWholeLog(benchmark::State& state) {
  (void)big_log();
  for (auto _ : state) benchmark::DoNotOptimize(platform::read_file(log::log_file_path()));
}
BENCHMARK(BM_ReadWholeLog)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
