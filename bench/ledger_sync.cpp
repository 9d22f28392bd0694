// Ledger runs against the fake cloud over TLS with 10/10/5 and 200/50/50 printers, scales and
// leftover rows (time, requests and connections per run), beside the same requests replayed
// from one bare libcurl handle on one keep-alive connection (the ratio run/bare is the
// figure); and calls through one pooled client against a new client per call.
#include "core/cloud/ledger_sync.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config_file.hpp"
#include "core/base/config_store.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/temp_env.hpp"

namespace {

using nlohmann::json;
using namespace hub;

constexpr std::string_view kKey = "bench-anon-key";

// A paired, bound hub with its row in the cloud and the given devices; the fetch answers
// with a row per device and `stale` rows no longer configured, on every run.
struct LedgerSetup {
  // Declared first, so it is constructed before everything else here and destroyed after it; the
  // save in the constructor runs with it in place.
  testing::TempHome home;
  testing::FakeCloud fake;
  rt::Runtime runtime{2, 4};
  // Optional because the configuration it starts from is only built in the constructor body. It
  // comes after `runtime`, so it is destroyed before the pool it was given.
  std::optional<base::ConfigStore> store;
  cloud::CloudContext ctx;

  LedgerSetup(int printers, int scales, int stale) {
    fake.create_table("devices");
    // This id has to equal `cloud.hub_row_id` below, or the configuration would point at a row the
    // fake does not hold.
    fake.put_rows("lumaroks", json{{"id", "hub-1"}});
    base::HubConfig c;
    c.hub.token_hash = "h";
    c.hub.hub_id = "1a2b3c4d";
    c.cloud.enabled = true;
    c.cloud.supabase_url = fake.base_url();
    c.cloud.supabase_anon_key = base::Secret(std::string(kKey));
    c.cloud.organization_id = "org-1";
    c.cloud.hub_row_id = "hub-1";
    json rows = json::array();
    for (int i = 0; i < printers; ++i) {
      base::PrinterEntry p;
      p.name = fmt::format("Printer {}", i);
      p.connection = "network";
      // The index is the last octet, so a printer count above 256 would give malformed addresses;
      // the largest run ends at 199.
      p.address = fmt::format("10.0.0.{}:9100", i);
      p.paper = base::PaperSize{4.0f, 6.0f, "manual"};
      c.printers.push_back(p);
      // The row repeats the configured name, which is how a listed device and its cloud row
      // correspond; the stale rows below use names that no entry has.
      rows.push_back({{"id", fmt::format("p{}", i)}, {"name", p.name}, {"device_type", "printer"}});
    }
    for (int i = 0; i < scales; ++i) {
      base::ScaleEntry s;
      s.name = fmt::format("Scale {}", i);
      s.port = fmt::format("/dev/ttyUSB{}", i);
      c.scales.push_back(s);
      rows.push_back({{"id", fmt::format("s{}", i)}, {"name", s.name}, {"device_type", "scale"}});
    }
    // The types alternate from printer: 5 stale rows are three printers (0, 2, 4) and two scales
    // (1, 3), and 50 are 25 of each.
    for (int i = 0; i < stale; ++i) {
      rows.push_back({{"id", fmt::format("old{}", i)},
                      {"name", fmt::format("Gone {}", i)},
                      {"device_type", i % 2 ? "scale" : "printer"}});
    }
    // The body is fixed text, so whatever a run writes or deletes does not change what the next
    // one fetches. Each iteration therefore faces the same stale rows and does comparable work.
    fake.script(
        {.method = "GET", .target_prefix = "/rest/v1/devices?", .body = rows.dump(), .times = 0});
    (void)base::save_hub_config(c);
    store.emplace(c, runtime.blocking_pool());
    // Dereferenced without a check, so the cloud fields set above must be enough to yield a
    // context; keep them complete when changing this configuration.
    ctx = *cloud::cloud_context_of(c);
  }

  // The factory holds its own copy of the PEM, since the local is gone by the time it is called.
  // Each call of it builds a new client that trusts the fake's CA and no other.
  cloud::LedgerEnv env() {
    const std::string pem = fake.ca_pem();
    return cloud::LedgerEnv{*store, runtime.blocking_pool(), &rt::system_clock(),
                            [pem] { return platform::http::Client::create_trusting_only(pem); }};
  }
};

void BM_LedgerRun(benchmark::State& state) {
  LedgerSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                static_cast<int>(state.range(2)));
  s.fake.clear_requests();
  // The connection count is a running total, so the loop's share is taken as a difference, whereas
  // the request log is simply emptied beforehand.
  const std::size_t connections_before = s.fake.tls_connections();
  for (auto _ : state) {
    // `env()` is evaluated inside the loop, so copying the PEM and building the environment are
    // part of the measured time.
    auto r = s.runtime.block_on(cloud::sync_device_ledger(s.env(), s.ctx));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // Both counters are means per run: 60 requests over 3 iterations are reported as 20.
  const double runs = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(s.fake.requests().size()) / runs;
  state.counters["connections"] =
      static_cast<double>(s.fake.tls_connections() - connections_before) / runs;
}

// Returning the full byte count tells libcurl that the data was consumed; any other count would
// abort the transfer. Without a callback the bodies would go to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The requests of one run, replayed from one easy handle that keeps its connection.
void BM_BareCurlSameRequests(benchmark::State& state) {
  LedgerSetup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                static_cast<int>(state.range(2)));
  s.fake.clear_requests();
  // One untimed run produces the request list, with the same device counts as the run it is
  // compared to.
  if (!s.runtime.block_on(cloud::sync_device_ledger(s.env(), s.ctx))) {
    state.SkipWithError("the recording run failed");
    return;
  }
  // A copy, so the requests replayed below do not extend the list being walked.
  const std::vector<testing::FakeRequest> recorded = s.fake.requests();
  std::vector<curl_slist*> headers;
  for (const auto& r : recorded) {
    // A request with none of the four headers keeps a null list, which libcurl takes as no custom
    // headers. It is still pushed, so `headers[i]` belongs to `recorded[i]`.
    curl_slist* h = nullptr;
    for (const auto& [name, value] : r.headers) {
      if (name == "apikey" || name == "Authorization" || name == "Content-Type" ||
          name == "Prefer") {
        h = curl_slist_append(h, (name + ": " + value).c_str());
      }
    }
    headers.push_back(h);
  }
  const std::string pem = s.fake.ca_pem();
  CURL* curl = curl_easy_init();
  // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM, and the cast is needed only because
  // the struct's pointer is not const.
  curl_blob ca{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // Taken after the recording run, so that run's connections are left out.
  const std::size_t connections_before = s.fake.tls_connections();
  for (auto _ : state) {
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      const auto& r = recorded[i];
      const std::string url = s.fake.base_url() + r.target;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers[i]);
      // The handle keeps its options between requests. HTTPGET drops the body mode of an earlier
      // write, while the custom method still names the verb, so a DELETE after a PATCH goes out
      // without the old body.
      if (r.method == "GET" || r.method == "DELETE") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      } else {
        // libcurl does not copy this buffer; it stays valid because `recorded` outlives the
        // transfer. The option implies POST, and the custom method turns that into PATCH or
        // whatever was recorded.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
        // Set for each write, because a size left from the previous request would otherwise apply
        // to this body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
      }
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("bare request failed");
    }
  }
  // Not divided by the iterations: each one replays the list exactly once, so this is already a
  // per-run figure.
  state.counters["requests"] = static_cast<double>(recorded.size());
  state.counters["connections"] =
      static_cast<double>(s.fake.tls_connections() - connections_before) /
      static_cast<double>(state.iterations());
  // The handle still refers to the last header list, so it is cleaned up before the lists are
  // freed.
  curl_easy_cleanup(curl);
  for (curl_slist* h : headers) curl_slist_free_all(h);
}

// 20 GETs through one client (its copies share the connection), or each through a new one.
void BM_CloudClientCalls(benchmark::State& state) {
  const bool pooled = state.range(0) == 1;
  // With no devices the scripted answer is an empty array, which keeps payload size out of the
  // comparison.
  LedgerSetup s(0, 0, 0);
  const std::string pem = s.fake.ca_pem();
  auto make = [&] {
    return cloud::new_cloud_client(s.fake.base_url(), base::Secret(std::string(kKey)), "org-1",
                                   platform::http::Client::create_trusting_only(pem),
                                   s.runtime.blocking_pool());
  };
  const cloud::CloudClient shared = make();
  const std::size_t connections_before = s.fake.tls_connections();
  constexpr int kCalls = 20;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      // In the unpooled case the client is built and destroyed within the timed loop, so its setup
      // is part of the cost per call.
      const cloud::CloudClient client = pooled ? shared : make();
      const std::string path = "devices";
      const std::string query = "?hub_id=eq.hub-1";
      auto r = s.runtime.block_on(
          cloud::rest_request(client, platform::http::Method::Get, path, query, std::nullopt));
      if (!r) state.SkipWithError(r.error().c_str());
    }
  }
  // One connection kept over 10 iterations (200 calls) gives 0.005; a new connection for each call
  // gives 1.
  state.counters["connections_per_call"] =
      static_cast<double>(s.fake.tls_connections() - connections_before) /
      static_cast<double>(state.iterations() * kCalls);
  state.SetLabel(pooled ? "one pooled client" : "new client per call");
}

// The order must match `state.range(0)` to `range(2)`. Real time is used because the work happens
// largely off the thread that waits in `block_on`.
void DeviceCounts(benchmark::internal::Benchmark* b) {
  b->Args({10, 10, 5})->Args({200, 50, 50})->ArgNames({"printers", "scales", "stale"});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LedgerRun)->Apply(DeviceCounts);
BENCHMARK(BM_BareCurlSameRequests)->Apply(DeviceCounts);
BENCHMARK(BM_CloudClientCalls)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
