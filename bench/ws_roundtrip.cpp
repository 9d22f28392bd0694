// Round trips of "hub.info" through the Release ternvale-hub, started as a child as a user runs
// it (default configuration and log, a private APPDATA/HOME, a free port, paired through
// "hub.pair", the token sent with every request), over 1, 8 and 64 connections, beside the same
// traffic to a minimal Beast echo server in this program with as many io threads as the hub's
// WebSocket runtime. Both are driven by the same client, in turn over several rounds
// (HUB_BENCH_ROUNDS, default 7; the median ratio hub/echo is the figure), and the hub's resident
// memory with 64 idle connections. HUB_BENCH_EXECUTABLE runs another build of the hub;
// HUB_BENCH_CPUS keeps this program and the hub on that many
// CPUs (default: all of them).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/hub.hpp"
#include "app/test/running_hub.hpp"
#include "bench/bench_support.hpp"
#include "bench/paired_hub.hpp"
#include "core/rt/runtime.hpp"
#include "testing/ws_client.hpp"

namespace {

using hub::bench::median;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The echo server runs on as many io threads as the hub's WebSocket service.
const std::size_t kIoThreads = hub::app::HubOptions{}.ws_io_threads;
constexpr int kRoundsPerConnection = 200;  // sequential round trips per connection and iteration

// --- the echo server: a Beast server as small as one can be ------------------------------------

asio::awaitable<void> echo_session(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  if (auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable)); ec) co_return;
  ws.auto_fragment(false);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> echo_listen(tcp::acceptor& acceptor) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto sex = socket.get_executor();
    asio::co_spawn(sex, echo_session(std::move(socket)), asio::detached);
  }
}

// --- the servers, started once ------------------------------------------------------------------

// "hub.info" with the paired token, as a paired page sends it; the echo gets the same text.
std::string info_request(const std::string& token) {
  return R"({"id":"b","action":"hub.info","token":")" + token + R"("})";
}

struct Servers {
  Servers() : request(info_request(hub.token)), hub_port(hub.hub.port) {
    echo_acceptor.open(tcp::v4());
    echo_acceptor.bind({asio::ip::address_v4::loopback(), 0});
    echo_acceptor.listen(128);
    echo_port = echo_acceptor.local_endpoint().port();
    asio::co_spawn(echo_rt.executor(), echo_listen(echo_acceptor), asio::detached);
  }

  ~Servers() {
    client_rt.stop();
    echo_rt.stop();
  }

  // The executable with its default log: hub.log in its private home.
  hub::bench::PairedHub hub;
  std::string request;
  hub::rt::Runtime echo_rt{kIoThreads, 1};
  hub::rt::Runtime client_rt{2, 1};
  tcp::acceptor echo_acceptor{echo_rt.io_context()};
  std::uint16_t hub_port = 0;
  std::uint16_t echo_port = 0;
};

Servers& servers() {
  static Servers s;
  return s;
}

// --- the clients --------------------------------------------------------------------------------

using ClientWs = websocket::stream<beast::tcp_stream>;

asio::awaitable<std::unique_ptr<ClientWs>> open_client(std::uint16_t port) {
  auto ws = std::make_unique<ClientWs>(asio::make_strand(co_await asio::this_coro::executor));
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  co_await ws->async_handshake(fmt::format("127.0.0.1:{}", port), "/", asio::use_awaitable);
  ws->auto_fragment(false);
  co_return ws;
}

// One connection's share of an iteration: `rounds` request/reply pairs in a row.
asio::awaitable<void> round_trips(ClientWs& ws, int rounds, std::vector<double>& latencies_us) {
  beast::flat_buffer buffer;
  const std::string& request = servers().request;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    ws.text(true);
    co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

struct Figures {
  double rps = 0;
  double p50 = 0;
  double p99 = 0;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Connections opened once per target and count, reused by every round.
std::vector<std::unique_ptr<ClientWs>>& clients_for(std::uint16_t port, int connections) {
  static std::map<std::pair<std::uint16_t, int>, std::vector<std::unique_ptr<ClientWs>>> open;
  auto& clients = open[{port, connections}];
  while (static_cast<int>(clients.size()) < connections) {
    clients.push_back(servers().client_rt.block_on(open_client(port)));
  }
  return clients;
}

// `batches` times, every connection makes kRoundsPerConnection round trips at once.
Figures measure(std::uint16_t port, int connections, int batches) {
  auto& clients = clients_for(port, connections);
  std::vector<std::vector<double>> lat(connections);
  double seconds = 0;
  std::int64_t requests = 0;
  for (int b = 0; b < batches; ++b) {
    const auto t0 = Clock::now();
    std::vector<std::future<void>> done;
    for (int i = 0; i < connections; ++i) {
      done.push_back(asio::co_spawn(clients[i]->get_executor(),
                                    round_trips(*clients[i], kRoundsPerConnection, lat[i]),
                                    asio::use_future));
    }
    for (auto& f : done) f.get();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    requests += static_cast<std::int64_t>(connections) * kRoundsPerConnection;
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return {static_cast<double>(requests) / seconds, percentile(all, 0.50), percentile(all, 0.99)};
}

// Hub and echo measured in turn, round after round, so that a slow stretch of the machine
// weighs on both; the figures are the medians of the per-round ratios.
void compare_with_echo(int rounds, int cpus) {
  Servers& s = servers();
  std::printf(
      "\nhub.info, the executable against echo (%zu io threads each): %d alternating rounds, "
      "medians (rps; latency in us)\n",
      kIoThreads, rounds);
  if (cpus > 0) std::printf("on %d CPUs\n", cpus);
  std::printf("%-12s %12s %12s %10s %10s %10s %10s %10s\n", "connections", "hub rps", "echo rps",
              "rps ratio", "hub p50", "echo p50", "p50 ratio", "p99 ratio");
  for (const int n : {1, 8, 64}) {
    const int batches = n == 64 ? 2 : 8;
    measure(s.hub_port, n, 1);  // warm-up
    measure(s.echo_port, n, 1);
    std::vector<double> hub_rps, echo_rps, hub_p50, echo_p50, rps_ratio, p50_ratio, p99_ratio;
    for (int r = 0; r < rounds; ++r) {
      const Figures h = measure(s.hub_port, n, batches);
      const Figures e = measure(s.echo_port, n, batches);
      hub_rps.push_back(h.rps);
      echo_rps.push_back(e.rps);
      hub_p50.push_back(h.p50);
      echo_p50.push_back(e.p50);
      rps_ratio.push_back(h.rps / e.rps);
      p50_ratio.push_back(h.p50 / e.p50);
      p99_ratio.push_back(h.p99 / e.p99);
    }
    std::printf("%-12d %12.0f %12.0f %10.2f %10.1f %10.1f %10.2f %10.2f\n", n, median(hub_rps),
                median(echo_rps), median(rps_ratio), median(hub_p50), median(echo_p50),
                median(p50_ratio), median(p99_ratio));
  }
}

// Opens a WebSocket connection by hand and makes one "hub.info" round trip on it, so that the
// hub has fully set the connection up when this returns.
void open_bare_connection(tcp::socket& socket, std::uint16_t port) {
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(std::string_view(
                          "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
  asio::streambuf head;
  const std::size_t head_size = asio::read_until(socket, head, "\r\n\r\n");
  head.consume(head_size);
  // A masked text frame; a zero mask leaves the payload as it is.
  const std::string& request = servers().request;
  std::string frame = "\x81";
  frame += static_cast<char>(0x80 | 126);
  frame += static_cast<char>(request.size() >> 8);
  frame += static_cast<char>(request.size() & 0xff);
  frame += std::string(4, '\0');
  frame += request;
  asio::write(socket, asio::buffer(frame));
  unsigned char h[4];
  asio::read(socket, head, asio::transfer_at_least(2 > head.size() ? 2 - head.size() : 0));
  asio::buffer_copy(asio::buffer(h, 2), head.data());
  head.consume(2);
  std::size_t len = h[1] & 0x7f;
  if (len == 126) {
    if (head.size() < 2) asio::read(socket, head, asio::transfer_at_least(2 - head.size()));
    asio::buffer_copy(asio::buffer(h + 2, 2), head.data());
    head.consume(2);
    len = (std::size_t{h[2]} << 8) | h[3];
  }
  if (head.size() < len) asio::read(socket, head, asio::transfer_at_least(len - head.size()));
}

// Resident memory of the hub while it holds `connections` idle, upgraded connections. The
// clients are bare sockets in this program.
void BM_IdleConnections(benchmark::State& state) {
  Servers& s = servers();
  const int connections = static_cast<int>(state.range(0));
  const int pid = s.hub.hub.process->pid();
  asio::io_context io;
  long before = 0;
  long with = 0;
  for (auto _ : state) {
    before = hub::app::test::resident_kib(pid).value_or(-1);
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < connections; ++i)
      open_bare_connection(sockets.emplace_back(io), s.hub_port);
    with = hub::app::test::resident_kib(pid).value_or(-1);
    for (auto& socket : sockets) socket.close();
    // The hub lets the closed connections go before the round trips begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["rss_kib"] = static_cast<double>(with);
  state.counters["delta_kib"] = static_cast<double>(with - before);
  state.counters["per_conn_kib"] = static_cast<double>(with - before) / connections;
}

// First, while the heap holds nothing that earlier connections left behind.
BENCHMARK(BM_IdleConnections)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As a user runs it: on all CPUs unless HUB_BENCH_CPUS says otherwise (the hub inherits it).
  const int cpus = hub::bench::pin_to_cpus(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  compare_with_echo(hub::bench::alternating_rounds(), cpus);
  benchmark::Shutdown();
  return 0;
}
