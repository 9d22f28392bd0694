// Labels through the Release ternvale-hub, started as a child as a user runs it (default
// configuration and log, a private APPDATA/HOME, a free port, paired through "hub.pair", the
// token with every request, a network label printer registered through "device.register"):
// from "printer.print" sent to the last byte at a loopback printer (as the printer timestamps
// it) and to the "print.job_completed" event, over 1 and 8 connections, beside writing the same
// bytes straight to the printer over TCP on one (connect, write, close), and the rate of a batch
// sent on one connection request after request. The printer accepts and reads on one event
// loop, as a printer's network stack does, so that a connection costs it no thread. A bare
// relay in this program (a Beast server that takes each request, answers it, then makes the
// same direct write) is the floor of any server that replies before it prints. Hub and relay
// get the same traffic: label after label, each once the previous one's reply and last byte are
// in (hub/relay there is the headline ratio), and each after as long an idle time as the hub has
// while a label waits for its event (a machine that has gone idle wakes slower, which the
// relay must pay too). All of them run in turn over several rounds (HUB_BENCH_ROUNDS, default
// 7); the figures are medians of the per-round ratios. HUB_BENCH_EXECUTABLE runs another build
// of the hub; HUB_BENCH_CPUS keeps this program and the hub on that many CPUs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/test/running_hub.hpp"
#include "bench/bench_support.hpp"
#include "bench/paired_hub.hpp"
#include "core/rt/runtime.hpp"
#include "testing/ws_client.hpp"

namespace {

using hub::bench::median;
using hub::bench::percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kLabelsPerConnection = 100;
const std::string kZpl = "^XA^CF0,40^FO40,40^FDORDER 12345^FS^FO40,100^BCN,80^FD0012345^FS^XZ";

// --- the printer: a sink that accepts and reads on one io thread --------------------------------

class LoopPrinter {
 public:
  LoopPrinter() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen(128);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(runtime_.executor(), accept_all(), asio::detached);
  }
  ~LoopPrinter() { runtime_.stop(); }
  LoopPrinter(const LoopPrinter&) = delete;
  LoopPrinter& operator=(const LoopPrinter&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t total_received() const { return total_.load(std::memory_order_acquire); }
  // When the latest bytes were read.
  Clock::time_point last_received_at() const {
    return Clock::time_point(Clock::duration(last_at_.load(std::memory_order_acquire)));
  }

 private:
  asio::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(runtime_.executor(), read_all(std::move(socket)), asio::detached);
    }
  }
  // Reads to the client's end, then closes.
  asio::awaitable<void> read_all(tcp::socket socket) {
    char chunk[4096];
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The time first: whoever sees the count sees when its last byte came.
      last_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      total_.fetch_add(n, std::memory_order_acq_rel);
    }
  }

  hub::rt::Runtime runtime_{1, 1};
  tcp::acceptor acceptor_{runtime_.io_context()};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> total_{0};
  std::atomic<Clock::rep> last_at_{0};
};

struct Servers {
  LoopPrinter printer;
  hub::bench::PairedHub hub;
  std::uint16_t port = hub.hub.port;
  std::string device_id = "net:" + printer.address();

  Servers() {
    auto client = hub::testing::SimpleWsClient::connect(port, 10s);
    if (!client) throw std::runtime_error("cannot connect to the hub");
    const auto registered = hub::app::test::call_action(
        *client, "register", "device.register", hub.token,
        {{"device_id", device_id}, {"name", "bench"}, {"kind", "label"}});
    if (!registered.value("ok", false)) throw std::runtime_error("the printer was not registered");
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

std::string label_request(const std::string& id) {
  const Servers& s = servers();
  return R"({"id":")" + id + R"(","action":"printer.print","token":")" + s.hub.token +
         R"(","params":{"device_id":")" + s.device_id + R"(","data":")" + kZpl + R"("}})";
}

// The label written straight to the printer: connect, write, close.
void write_directly(std::uint16_t printer_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(printer_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    (void)!::send(fd, kZpl.data(), kZpl.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

// Waits until the printer holds `n` bytes in all (spinning: the figure is a latency); then the
// time from `t0` to the moment the printer read the last of them.
double us_to_bytes(const LoopPrinter& printer, std::size_t n, Clock::time_point t0) {
  const auto deadline = Clock::now() + 10s;
  while (printer.total_received() < n && Clock::now() < deadline) std::this_thread::yield();
  return std::chrono::duration<double, std::micro>(printer.last_received_at() - t0).count();
}

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Figures {
  double labels_per_s = 0;
  double bytes_p50 = 0;  // one connection only
  double event_p50 = 0;
  double event_p99 = 0;
  int lost_events = 0;
  // One connection only: the p50 of the time from a label's last byte to its event, for which
  // the next label waits.
  double idle_p50 = 0;
};

Figures summarise(const std::vector<std::vector<double>>& event_us,
                  const std::vector<std::vector<double>>& bytes_us, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> ev, by;
  for (auto& v : event_us) ev.insert(ev.end(), v.begin(), v.end());
  for (auto& v : bytes_us) by.insert(by.end(), v.begin(), v.end());
  return {static_cast<double>(ev.size()) / seconds, percentile(by, 0.50), percentile(ev, 0.50),
          percentile(ev, 0.99), 0};
}

// kLabelsPerConnection labels on each of `connections` connections through "printer.print",
// each timed to its last byte at the printer (one connection) and to its "print.job_completed".
Figures run_hub(int connections) {
  Servers& s = servers();
  std::vector<std::vector<double>> event_us(connections), bytes_us(connections);
  std::atomic<int> lost{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto client = hub::testing::SimpleWsClient::connect(s.port, 10s);
      if (!client) return;
      for (int i = 0; i < kLabelsPerConnection; ++i) {
        const std::string id = std::to_string(c) + "-" + std::to_string(i);
        const std::size_t before = s.printer.total_received();
        const auto t0 = Clock::now();
        auto reply = client->request(id, label_request(id), 10s);
        if (!reply) break;
        const std::string job = nlohmann::json::parse(*reply)["data"].value("job_id", "");
        if (connections == 1)
          bytes_us[c].push_back(us_to_bytes(s.printer, before + kZpl.size(), t0));
        const auto this_job = [&](const nlohmann::json& d) {
          return d.value("job_id", std::string()) == job;
        };
        if (!hub::bench::wait_event(*client, "print.job_completed", this_job, 10s)) ++lost;
        event_us[c].push_back(us_since(t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures f = summarise(event_us, bytes_us, start);
  f.lost_events = lost.load();
  if (connections == 1) {
    std::vector<double> idle;
    for (std::size_t i = 0; i < std::min(event_us[0].size(), bytes_us[0].size()); ++i)
      idle.push_back(event_us[0][i] - bytes_us[0][i]);
    f.idle_p50 = percentile(idle, 0.50);
  }
  return f;
}

// A batch on one connection as a web page prints one: each "printer.print" sent once the
// previous one is answered, without waiting for the jobs' events. The rate runs from the first
// request to the moment the printer read the batch's last byte; the events are then drained.
double run_hub_batch() {
  Servers& s = servers();
  auto client = hub::testing::SimpleWsClient::connect(s.port, 10s);
  if (!client) return 0;
  const std::size_t before = s.printer.total_received();
  int completed = 0;
  // Reads until the reply to `id` (or, for none, one more message); counts the events seen.
  const auto read_until = [&](const std::string& id) {
    for (;;) {
      auto msg = client->recv_text(10s);
      if (!msg) return false;
      const auto j = nlohmann::json::parse(*msg);
      if (j.value("event", "") == "print.job_completed") ++completed;
      if (id.empty() || j.value("id", "") == id) return true;
    }
  };
  const auto t0 = Clock::now();
  for (int i = 0; i < kLabelsPerConnection; ++i) {
    const std::string id = "b-" + std::to_string(i);
    if (!client->send_text(label_request(id)) || !read_until(id)) {
      return 0;
    }
  }
  const double us = us_to_bytes(s.printer, before + kLabelsPerConnection * kZpl.size(), t0);
  while (completed < kLabelsPerConnection) {
    if (!read_until({})) return 0;
  }
  return kLabelsPerConnection / (us / 1e6);
}

// The same bytes written straight to the printer: connect, write, close.
Figures run_direct(int connections) {
  Servers& s = servers();
  std::vector<std::vector<double>> us(connections), bytes_us(connections);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kLabelsPerConnection; ++i) {
        const std::size_t before = s.printer.total_received();
        const auto t0 = Clock::now();
        write_directly(s.printer.port());
        if (connections == 1)
          bytes_us[c].push_back(us_to_bytes(s.printer, before + kZpl.size(), t0));
        us[c].push_back(us_since(t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  return summarise(us, bytes_us, start);
}

// --- the bare relay: reply, then the direct write ------------------------------------------------

asio::awaitable<void> relay_session(tcp::socket socket, std::uint16_t printer_port) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  if (auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable)); ec) co_return;
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto request = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    const std::string reply = R"({"id":")" + request.value("id", "") + R"(","ok":true})";
    ws.text(true);
    auto [wec, wn] =
        co_await ws.async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    write_directly(printer_port);
  }
}

asio::awaitable<void> relay_listen(tcp::acceptor& acceptor, std::uint16_t printer_port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto ex = socket.get_executor();
    asio::co_spawn(ex, relay_session(std::move(socket), printer_port), asio::detached);
  }
}

struct Relay {
  hub::rt::Runtime runtime{1, 1};
  tcp::acceptor acceptor{runtime.io_context()};
  std::uint16_t port = 0;

  Relay() {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen(16);
    port = acceptor.local_endpoint().port();
    asio::co_spawn(runtime.executor(), relay_listen(acceptor, servers().printer.port()),
                   asio::detached);
  }
  // The io thread ends before the acceptor it waits on goes.
  ~Relay() { runtime.stop(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
};

// kLabelsPerConnection labels on one connection to `port`, each sent `gap` after the previous
// one's reply came and its last byte reached the printer; their p50 to the last byte, 0 on a
// failure. Events the server pushes meanwhile are read and passed over.
double labels_to_last_byte(std::uint16_t port, const std::string& prefix, Clock::duration gap) {
  Servers& s = servers();
  auto client = hub::testing::SimpleWsClient::connect(port, 10s);
  if (!client) return 0;
  std::vector<double> bytes_us;
  for (int i = 0; i < kLabelsPerConnection; ++i) {
    if (gap > Clock::duration::zero()) std::this_thread::sleep_for(gap);
    const std::string id = prefix + std::to_string(i);
    const std::size_t before = s.printer.total_received();
    const auto t0 = Clock::now();
    if (!client->request(id, label_request(id), 10s)) return 0;
    bytes_us.push_back(us_to_bytes(s.printer, before + kZpl.size(), t0));
  }
  return percentile(bytes_us, 0.50);
}

double run_relay(Clock::duration gap) {
  static Relay relay;
  return labels_to_last_byte(relay.port, "r-", gap);
}

// One small file written and synced where the hub keeps its state, as the reference for the
// durable step before "print.job_completed".
double fsync_us() {
  const auto path = servers().hub.hub.home.root() / "fsync-probe";
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  (void)!::write(fd, kZpl.data(), kZpl.size());
  ::fsync(fd);
  ::close(fd);
  return us_since(t0);
}

// The figures of every round, path by path.
struct Rounds {
  std::vector<double> hub_bytes, relay_bytes, direct_bytes, hub_relay, relay_direct;
  std::vector<double> idle, hub_idle_bytes, relay_idle_bytes, hub_relay_idle, hub_direct_idle;
  std::vector<double> hub_rate, direct_rate, rate_ratio, batch_rate, batch_ratio;
  std::vector<double> hub_event, fsyncs, event_ratio, hub8_rate, hub8_event;
  int lost = 0;
  bool failed = false;
};

// One round: every path in turn.
void measure_round(Rounds& out) {
  Servers& s = servers();
  const Figures h = run_hub(1);
  const Figures d = run_direct(1);
  const double hub_b2b = labels_to_last_byte(s.port, "h-", {});
  const double relay_b2b = run_relay({});
  // The relay given the idle time the hub had before each label, so that both start cold alike.
  const auto idle = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::micro>(h.idle_p50));
  const double relay_idle = run_relay(idle);
  std::vector<double> probe;
  for (int i = 0; i < 9; ++i) probe.push_back(fsync_us());
  const double sync = median(probe);
  const double batch = run_hub_batch();
  const Figures h8 = run_hub(8);
  out.lost += h.lost_events + h8.lost_events;
  out.failed = out.failed || batch == 0 || hub_b2b == 0 || relay_b2b == 0 || relay_idle == 0;
  out.hub_bytes.push_back(hub_b2b);
  out.relay_bytes.push_back(relay_b2b);
  out.direct_bytes.push_back(d.bytes_p50);
  out.hub_relay.push_back(hub_b2b / relay_b2b);
  out.relay_direct.push_back(relay_b2b / d.bytes_p50);
  out.idle.push_back(h.idle_p50);
  out.hub_idle_bytes.push_back(h.bytes_p50);
  out.relay_idle_bytes.push_back(relay_idle);
  out.hub_relay_idle.push_back(h.bytes_p50 / relay_idle);
  out.hub_direct_idle.push_back(h.bytes_p50 / d.bytes_p50);
  out.hub_rate.push_back(h.labels_per_s);
  out.direct_rate.push_back(d.labels_per_s);
  out.rate_ratio.push_back(h.labels_per_s / d.labels_per_s);
  out.batch_rate.push_back(batch);
  out.batch_ratio.push_back(batch / d.labels_per_s);
  out.hub_event.push_back(h.event_p50);
  out.fsyncs.push_back(sync);
  out.event_ratio.push_back(h.event_p50 / (h.bytes_p50 + sync));
  out.hub8_rate.push_back(h8.labels_per_s);
  out.hub8_event.push_back(h8.event_p50);
}

void print_rounds(const Rounds& r) {
  std::printf(
      "one connection, each label sent once the previous one's reply and last byte are in: to "
      "the last byte p50 hub %.1f us, bare relay (reply, then the direct write) %.1f us, direct "
      "%.1f us; hub against the bare relay: ratio %.2f; relay to direct %.2f\n",
      median(r.hub_bytes), median(r.relay_bytes), median(r.direct_bytes), median(r.hub_relay),
      median(r.relay_direct));
  std::printf(
      "one connection, each label after the previous one's print.job_completed (%.0f us idle "
      "after the last byte): to the last byte p50 hub %.1f us, bare relay after as long idle "
      "%.1f us; hub against the relay: ratio %.2f; hub to direct %.2f\n",
      median(r.idle), median(r.hub_idle_bytes), median(r.relay_idle_bytes),
      median(r.hub_relay_idle), median(r.hub_direct_idle));
  std::printf(
      "one connection, each label after the previous one's print.job_completed: labels per "
      "second hub %.0f, direct %.0f, ratio %.2f\n",
      median(r.hub_rate), median(r.direct_rate), median(r.rate_ratio));
  std::printf(
      "one connection, each label after the previous one's reply: labels per second hub %.0f, "
      "direct %.0f, ratio %.2f\n",
      median(r.batch_rate), median(r.direct_rate), median(r.batch_ratio));
  std::printf(
      "one connection: print.job_completed p50 %.1f us, fsync %.1f us, ratio to (last byte + "
      "fsync) %.2f\n",
      median(r.hub_event), median(r.fsyncs), median(r.event_ratio));
  std::printf("8 connections: labels per second hub %.0f; event p50 %.1f us\n", median(r.hub8_rate),
              median(r.hub8_event));
  std::printf("lost events: %d\n", r.lost);
}

}  // namespace

// Every path in turn, round after round (HUB_BENCH_ROUNDS, default 7), so that a slow stretch
// of the machine weighs on all of them; the figures are medians over the rounds.
int main() {
  const int cpus = hub::bench::pin_to_cpus(0);
  const int rounds = hub::bench::alternating_rounds();
  run_hub(1);  // warm-up
  run_direct(1);
  Rounds r;
  for (int i = 0; i < rounds; ++i) measure_round(r);
  std::printf(
      "labels through the hub executable against direct writes: %d alternating rounds, medians\n",
      rounds);
  if (cpus > 0) std::printf("on %d CPUs\n", cpus);
  print_rounds(r);
  if (r.failed) std::printf("a run failed\n");
  return r.lost == 0 && !r.failed ? 0 : 1;
}
