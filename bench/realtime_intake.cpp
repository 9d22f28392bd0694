// The Realtime job intake: frames per second through the session's frame branch (ignored
// frames; notifications for devices the mapping lacks, with mappings of 1 and 1,000 entries)
// against a bare Beast WebSocket read loop over the same kind of TLS connection to the same
// fake, reading the same frames (the ratio session/bare is the figure), and the latency from a
// notification leaving the fake to the executor being called with its row, p50/p99.
//
// The two are measured in turn, round after round (HUB_BENCH_ROUNDS, default 7; which goes
// first alternates), each round on a fresh connection, so that a drift of the shared machine
// weighs on both; the figure is the median of the rounds' ratios, with their spread.
//
// The fake writes each batch with one write, encoded ahead, so that the reader sets the pace.
// Each batch ends with one notification for a mapped device ("end"): the session hands it to
// the executor, the bare loop counts it as its last frame.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/rounds.hpp"
#include "core/base/config_store.hpp"
#include "core/cloud/job_intake.hpp"
#include "core/cloud/realtime_protocol.hpp"
#include "core/cloud/realtime_session.hpp"
#include "core/cloud/realtime_socket.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/runtime.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/fake_realtime.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFrames = 20000;  // per batch, the end marker not counted
constexpr int kLatencySamples = 2000;
constexpr std::string_view kKey = "anon-key";

using hub::bench::median;
using hub::bench::percentile;

// A queued label row as the cloud inserts it.
json job_row(const std::string& id, const std::string& device) {
  return {{"id", id},
          {"organization_id", "org-1"},
          {"device_id", device},
          {"status", "queued"},
          {"job_kind", "label"},
          {"copies", 1},
          {"zpl_content", "^XA^CF0,40^FO40,40^FDORDER 12345^FS^FO40,100^BCN,80^FD0012345^FS^XZ"},
          {"paper_w_in", nullptr},
          {"paper_h_in", nullptr},
          {"error_message", nullptr},
          {"created_at", "2025-01-02T03:04:05.006789+00:00"},
          {"printed_at", nullptr}};
}

// The frames a subscribed session sees besides notifications: heartbeat replies, presence.
std::vector<std::string> ignored_frames() {
  std::vector<std::string> out;
  for (int i = 0; i < kFrames; ++i) {
    if (i % 2 == 0) {
      out.push_back(json{
          {"event", "phx_reply"},
          {"payload", {{"response", json::object()}, {"status", "ok"}}},
          {"ref", std::to_string(i + 3)},
          {"topic",
           "phoenix"}}.dump());
    } else {
      out.push_back(
          R"({"event":"presence_state","payload":{},"ref":null,"topic":"realtime:print_jobs"})");
    }
  }
  return out;
}

std::vector<std::string> unmapped_notifications() {
  std::vector<std::string> out;
  for (int i = 0; i < kFrames; ++i) {
    out.push_back(hub::testing::FakeRealtime::notification_frame(
        job_row(fmt::format("job-{}", i), "dev-of-another-hub")));
  }
  return out;
}

// The mapping's last entry is the marker's device: every unmapped row scans all of them.
hub::cloud::DeviceMapping mapping_of(int entries) {
  hub::cloud::DeviceMapping m;
  for (int i = 0; i + 1 < entries; ++i) m.push_back({fmt::format("dev-{}", i), "Label"});
  m.push_back({"dev-end", "Label"});
  return m;
}

// Records when the executor is handed each row.
struct Executor {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, SteadyClock::time_point> seen;

  void record(const std::string& id) {
    const auto now = SteadyClock::now();
    {
      std::lock_guard lk(mu);
      seen[id] = now;
    }
    changed.notify_all();
  }
  std::optional<SteadyClock::time_point> wait(const std::string& id) {
    std::unique_lock lk(mu);
    if (!changed.wait_for(lk, 60s, [&] { return seen.contains(id); })) return std::nullopt;
    auto at = seen[id];
    seen.erase(id);
    return at;
  }
  hub::cloud::JobIntake intake() {
    hub::cloud::JobIntake j;
    j.execute = [this](hub::cloud::CloudClient, hub::cloud::DeviceMapping,
                       json row) -> asio::awaitable<void> {
      record(row.value("id", ""));
      co_return;
    };
    j.pull =
        [](hub::cloud::CloudClient, hub::cloud::DeviceMapping,
           std::function<asio::awaitable<void>(hub::cloud::CloudClient, hub::cloud::DeviceMapping,
                                               json)>) -> asio::awaitable<void> { co_return; };
    return j;
  }
};

struct Setup {
  hub::testing::TempHome home;
  hub::testing::FakeCloud fake;
  hub::testing::FakeRealtime realtime{fake};
  hub::rt::Runtime runtime{2, 4};
  hub::base::ConfigStore config{hub::base::HubConfig{}, runtime.blocking_pool()};
  Executor exec;

  Setup() {
    fake.create_table("lumaroks");
    fake.create_table("devices");
    fake.create_table("print_jobs");
  }
  ~Setup() { runtime.stop(); }

  hub::cloud::JobChannelEnv env() {
    std::string ca = fake.ca_pem();
    hub::cloud::LedgerEnv ledger{config, runtime.blocking_pool(), &hub::rt::system_clock(), [ca] {
                                   return hub::platform::http::Client::create_trusting_only(ca);
                                 }};
    hub::cloud::CloudTimings timings;
    // No heartbeat or safety tick inside a measurement: both tick once at the start.
    timings.heartbeat_period = std::chrono::hours(1);
    timings.ledger_period = std::chrono::hours(1);
    return hub::cloud::JobChannelEnv{ledger, exec.intake(), timings};
  }
  hub::cloud::CloudClient client() {
    return hub::cloud::new_cloud_client(
        fake.base_url(), hub::base::Secret(std::string(kKey)), "org-1",
        hub::platform::http::Client::create_trusting_only(fake.ca_pem()), runtime.blocking_pool());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// A subscribed session on `mapping`; ends (closed by the fake) when dropped.
struct RunningSession {
  Setup& s;
  std::future<std::string> done;
  RunningSession(Setup& setup_, const hub::cloud::DeviceMapping& mapping) : s(setup_) {
    const std::size_t texts = s.realtime.texts().size();
    done = asio::co_spawn(asio::make_strand(s.runtime.executor()),
                          hub::cloud::run_realtime_jobs(s.env(), s.client(), mapping, "hub-1"),
                          asio::use_future);
    // The join and the first heartbeat: the session is subscribed and past its first ticks.
    if (!s.realtime.wait_for_texts(texts + 2)) throw std::runtime_error("no session");
    // The first ticks' requests (heartbeat PATCH, devices) have been answered once a marker
    // comes through.
    s.realtime.notify_insert(job_row("warm", "dev-end"));
    if (!s.exec.wait("warm")) throw std::runtime_error("session does not take jobs");
  }
  ~RunningSession() {
    s.realtime.send_close();
    done.wait_for(10s);
  }
};

std::vector<std::string> with_marker(std::vector<std::string> frames) {
  frames.push_back(hub::testing::FakeRealtime::notification_frame(job_row("end", "dev-end")));
  return frames;
}

// One batch through a fresh session: from the fake's write to the executor's call for the
// marker, in seconds; none when the marker did not come through.
std::optional<double> session_batch(Setup& s, const std::vector<std::string>& batch,
                                    const hub::cloud::DeviceMapping& mapping) {
  RunningSession session(s, mapping);
  const auto t0 = SteadyClock::now();
  s.realtime.send_texts_at_once(batch);
  auto at = s.exec.wait("end");
  if (!at) return std::nullopt;
  return std::chrono::duration<double>(*at - t0).count();
}

// --- the bare loop ----------------------------------------------------------------------------

using BareWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct BareClient {
  ssl::context tls{ssl::context::tls_client};
  std::unique_ptr<BareWs> ws;
};

asio::awaitable<void> bare_open(BareClient& c, std::uint16_t port, std::string ca) {
  c.tls.set_verify_mode(ssl::verify_peer);
  c.tls.add_certificate_authority(asio::buffer(ca));
  c.ws = std::make_unique<BareWs>(co_await asio::this_coro::executor, c.tls);
  c.ws->read_message_max(hub::cloud::kRealtimeMessageLimit);
  co_await beast::get_lowest_layer(*c.ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  co_await c.ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await c.ws->async_handshake(fmt::format("127.0.0.1:{}", port),
                                 "/realtime/v1/websocket?apikey=x&vsn=1.0.0", asio::use_awaitable);
  // The join and its reply: the fake now has this connection as its session.
  c.ws->text(true);
  co_await c.ws->async_write(asio::buffer(hub::cloud::realtime_join_frame("org-1")),
                             asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await c.ws->async_read(buffer, asio::use_awaitable);
}

// Reads `n` frames; the time the last one was read.
asio::awaitable<SteadyClock::time_point> bare_read(BareWs& ws, std::size_t n) {
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < n; ++i) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
  }
  co_return SteadyClock::now();
}

// One batch through a fresh bare connection: from the fake's write to the last frame read.
double bare_batch(Setup& s, const std::vector<std::string>& batch) {
  auto strand = asio::make_strand(s.runtime.executor());
  BareClient c;
  asio::co_spawn(strand, bare_open(c, s.fake.port(), s.fake.ca_pem()), asio::use_future).get();
  auto reading = asio::co_spawn(strand, bare_read(*c.ws, batch.size()), asio::use_future);
  const auto t0 = SteadyClock::now();
  s.realtime.send_texts_at_once(batch);
  const double t = std::chrono::duration<double>(reading.get() - t0).count();
  asio::post(strand, asio::use_future([&c] {
               beast::error_code ec;
               beast::get_lowest_layer(*c.ws).socket().close(ec);
             }))
      .get();
  return t;
}

// --- the rounds -------------------------------------------------------------------------------

struct Figures {
  std::vector<double> session_fps;
  std::vector<double> bare_fps;
  std::vector<double> ratios;  // session/bare of one round
};

std::mutex g_mu;
std::map<std::string, Figures> g_cases;
std::vector<double> g_latency_us;

void run_case(benchmark::State& state, const std::string& name,
              const std::vector<std::string>& frames, int mapping_size) {
  Setup& s = setup();
  const auto batch = with_marker(frames);
  const auto mapping = mapping_of(mapping_size);
  const auto n = static_cast<double>(batch.size());
  Figures f;
  int round = 0;
  for (auto _ : state) {
    std::optional<double> session;
    double bare = 0;
    if (round++ % 2 == 0) {
      bare = bare_batch(s, batch);
      session = session_batch(s, batch, mapping);
    } else {
      session = session_batch(s, batch, mapping);
      bare = bare_batch(s, batch);
    }
    if (!session) {
      state.SkipWithError("the end marker did not reach the executor");
      return;
    }
    state.SetIterationTime(*session);
    f.session_fps.push_back(n / *session);
    f.bare_fps.push_back(n / bare);
    f.ratios.push_back(bare / *session);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
  state.counters["ratio"] = median(f.ratios);
  std::lock_guard lk(g_mu);
  g_cases[name] = std::move(f);
}

const std::vector<std::string>& ignored() {
  static const auto f = ignored_frames();
  return f;
}
const std::vector<std::string>& unmapped() {
  static const auto f = unmapped_notifications();
  return f;
}

constexpr const char* kIgnored = "ignored (phx_reply, presence)";
constexpr const char* kUnmapped1 = "unmapped notifications, mapping 1";
constexpr const char* kUnmapped1000 = "unmapped notifications, mapping 1000";

void BM_IgnoredFrames(benchmark::State& st) { run_case(st, kIgnored, ignored(), 1); }
void BM_UnmappedMapping1(benchmark::State& st) { run_case(st, kUnmapped1, unmapped(), 1); }
void BM_UnmappedMapping1000(benchmark::State& st) { run_case(st, kUnmapped1000, unmapped(), 1000); }

// One mapped notification at a time: from the fake's send to the executor's call.
void BM_NotificationToExecutor(benchmark::State& state) {
  Setup& s = setup();
  RunningSession session(s, mapping_of(1));
  std::vector<double> lat;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLatencySamples; ++i) {
      const std::string id = fmt::format("lat-{}", n++);
      const json row = job_row(id, "dev-end");
      const auto t0 = SteadyClock::now();
      s.realtime.notify_insert(row);
      auto at = s.exec.wait(id);
      if (!at) {
        state.SkipWithError("a notification did not reach the executor");
        return;
      }
      lat.push_back(std::chrono::duration<double, std::micro>(*at - t0).count());
    }
  }
  state.counters["p50_us"] = percentile(lat, 0.50);
  state.counters["p99_us"] = percentile(lat, 0.99);
  std::lock_guard lk(g_mu);
  g_latency_us = std::move(lat);
}

BENCHMARK(BM_IgnoredFrames)
    ->Iterations(hub::bench::alternating_rounds())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmappedMapping1)
    ->Iterations(hub::bench::alternating_rounds())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnmappedMapping1000)
    ->Iterations(hub::bench::alternating_rounds())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotificationToExecutor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nRealtime frame branch against a bare Beast read loop (%d frames a batch + 1 marker, "
      "median of %d rounds)\n",
      kFrames, hub::bench::alternating_rounds());
  std::printf("%-38s %12s %12s %7s %13s\n", "frames", "session fps", "bare fps", "ratio",
              "ratio spread");
  for (const char* name : {kIgnored, kUnmapped1, kUnmapped1000}) {
    auto it = g_cases.find(name);
    if (it == g_cases.end()) continue;
    const Figures& f = it->second;
    std::printf("%-38s %12.0f %12.0f %7.2f %6.2f-%.2f\n", name, median(f.session_fps),
                median(f.bare_fps), median(f.ratios),
                *std::min_element(f.ratios.begin(), f.ratios.end()),
                *std::max_element(f.ratios.begin(), f.ratios.end()));
  }
  if (!g_latency_us.empty()) {
    std::printf(
        "\nnotification at the fake -> executor called (%zu samples): p50 %.1f us, p99 %.1f us\n",
        g_latency_us.size(), percentile(g_latency_us, 0.50), percentile(g_latency_us, 0.99));
  }
  benchmark::Shutdown();
  return 0;
}
