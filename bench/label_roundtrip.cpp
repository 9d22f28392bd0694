// Labels through the hub: from "printer.print" sent to the last byte at a loopback printer and
// to the "print.job_completed" event, over 1 and 8 connections, beside writing the same bytes
// straight to the printer over TCP (the ratio hub/direct is the figure).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/rt/runtime.hpp"
#include "core/ws/service.hpp"
#include "testing/fake_printer.hpp"
#include "testing/temp_env.hpp"
#include "testing/ws_client.hpp"

namespace {

using hub::bench::percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLabelsPerConnection = 100;
const std::string kZpl = "^XA^CF0,40^FO40,40^FDORDER 12345^FS^FO40,100^BCN,80^FD0012345^FS^XZ";
const std::string kToken(64, 'a');

struct Servers {
  hub::testing::TempHome home;
  hub::testing::FakePrinter printer;
  hub::bench::RunningServices running;
  std::uint16_t port = 0;
  std::string device_id = "net:" + printer.address();

  Servers() {
    hub::base::HubConfig config = hub::bench::config_paired_with(kToken);
    hub::base::PrinterEntry p;
    p.device_id = device_id;
    p.name = "bench";
    p.connection = "network";
    p.address = printer.address();
    config.printers.push_back(p);
    running = hub::bench::start_hub(std::move(config));
    port = running.port;
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

// Waits until the printer holds `n` bytes in all (spinning: the figure is a latency).
void wait_bytes(const hub::testing::FakePrinter& printer, std::size_t n) {
  const auto deadline = Clock::now() + 10s;
  while (printer.total_received() < n && Clock::now() < deadline) std::this_thread::yield();
}

void report(benchmark::State& state, const std::vector<double>& event_us,
            const std::vector<double>& bytes_us, double seconds, std::size_t labels) {
  state.counters["labels_per_s"] = static_cast<double>(labels) / seconds;
  state.counters["event_p50_us"] = percentile(event_us, 0.50);
  state.counters["event_p99_us"] = percentile(event_us, 0.99);
  if (!bytes_us.empty()) {
    state.counters["bytes_p50_us"] = percentile(bytes_us, 0.50);
    state.counters["bytes_p99_us"] = percentile(bytes_us, 0.99);
  }
}

void BM_Hub(benchmark::State& state) {
  Servers& s = servers();
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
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
          auto reply = client->request(
              id,
              R"({"id":")" + id + R"(","action":"printer.print","token":")" + kToken +
                  R"(","params":{"device_id":")" + s.device_id + R"(","data":")" + kZpl + R"("}})",
              10s);
          if (!reply) break;
          const std::string job = nlohmann::json::parse(*reply)["data"].value("job_id", "");
          if (connections == 1) {
            wait_bytes(s.printer, before + kZpl.size());
            bytes_us[c].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          const auto this_job = [&](const nlohmann::json& d) {
            return d.value("job_id", std::string()) == job;
          };
          if (!hub::bench::wait_event(*client, "print.job_completed", this_job, 10s)) ++lost;
          event_us[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> ev, by;
    for (auto& v : event_us) ev.insert(ev.end(), v.begin(), v.end());
    for (auto& v : bytes_us) by.insert(by.end(), v.begin(), v.end());
    report(state, ev, by, seconds, ev.size());
    state.counters["lost_events"] = lost.load();
  }
}

// The same bytes written straight to the printer: connect, write, close.
void BM_Direct(benchmark::State& state) {
  Servers& s = servers();
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> us(connections);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kLabelsPerConnection; ++i) {
          const std::size_t before = s.printer.total_received();
          const auto t0 = Clock::now();
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(s.printer.port());
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            (void)!::send(fd, kZpl.data(), kZpl.size(), MSG_NOSIGNAL);
          }
          ::close(fd);
          if (connections == 1) wait_bytes(s.printer, before + kZpl.size());
          us[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
    report(state, all, connections == 1 ? all : std::vector<double>{}, seconds, all.size());
  }
}

BENCHMARK(BM_Hub)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
