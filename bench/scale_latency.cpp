// Scales through the hub: from one frame written at a pseudo-terminal scale to its
// "scale.weight" at a WebSocket client (p50/p99), the CPU the hub spends on four open serial
// scales and on four open HID scales that send nothing, beside the same hub with no scale
// open, and the CPU of four live previews on steady scales beside the same scales open without
// previews.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/commands/ui_bridge.hpp"
#include "bench/bench_support.hpp"
#include "core/platform/hid.hpp"
#include "core/rt/runtime.hpp"
#include "core/scale/scale_engine.hpp"
#include "testing/pty_pair.hpp"
#include "testing/temp_env.hpp"
#include "testing/ws_client.hpp"

namespace {

using hub::bench::percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFrames = 500;
constexpr auto kIdleWindow = 5s;
constexpr std::size_t kScales = 4;
const std::string kToken(64, 'a');

namespace hid = hub::platform::hid;

// A HID scale whose reports come down one end of a SOCK_SEQPACKET socketpair: its reads go
// through the hidraw read, and the socket keeps report bounds as a hidraw node does.
class SocketHidDevice : public hid::Device {
 public:
  explicit SocketHidDevice(int fd) : fd_(fd) {}
  ~SocketHidDevice() override { ::close(fd_); }
  std::expected<hid::Bytes, hid::Error> read(std::size_t max,
                                             std::chrono::milliseconds limit) override {
    return hid::read_hidraw(fd_, max, limit, -1);
  }
  std::expected<hid::Bytes, hid::Error> read_until(std::size_t max, int wake_fd) override {
    return hid::read_hidraw(fd_, max, std::nullopt, wake_fd);
  }

 private:
  int fd_;
};

// Four HID scales of the point-of-sale page, "scale:bench-0" .. "scale:bench-3"; the bench
// holds the writing ends and stays silent.
class SocketHidBackend : public hid::Backend {
 public:
  SocketHidBackend() {
    for (auto& p : pairs_) {
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p.data()) != 0) p = {-1, -1};
    }
  }
  ~SocketHidBackend() override {
    for (auto& p : pairs_)
      for (int fd : p)
        if (fd >= 0) ::close(fd);
  }
  std::expected<std::vector<hid::DeviceInfo>, hid::Error> enumerate() override {
    std::vector<hid::DeviceInfo> out;
    for (std::size_t i = 0; i < kScales; ++i) {
      out.push_back({.path = path(i),
                     .vendor_id = 0x0922,
                     .product_id = 0x8003,
                     .usage_page = 0x8D,
                     .usage = 0x20,
                     .serial_number = "bench-" + std::to_string(i),
                     .manufacturer = {},
                     .product = {}});
    }
    return out;
  }
  std::expected<std::unique_ptr<hid::Device>, hid::Error> open(const std::string& p) override {
    for (std::size_t i = 0; i < kScales; ++i) {
      if (p != path(i) || pairs_[i][0] < 0) continue;
      // Each open gets a descriptor of its own, non-blocking as a hidraw node is opened.
      const int fd = ::fcntl(pairs_[i][0], F_DUPFD_CLOEXEC, 0);
      if (fd < 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        return std::unexpected(hid::Error{"dup"});
      return std::make_unique<SocketHidDevice>(fd);
    }
    return std::unexpected(hid::Error{"no such device"});
  }

  static std::string device_id(std::size_t i) { return "scale:bench-" + std::to_string(i); }

 private:
  static std::string path(std::size_t i) { return "/bench/hidraw" + std::to_string(i); }
  std::array<std::array<int, 2>, kScales> pairs_{};
};

struct Hub {
  hub::testing::TempHome home;
  std::array<hub::testing::PtyPair, kScales> ptys;
  std::shared_ptr<SocketHidBackend> hid = std::make_shared<SocketHidBackend>();
  hub::bench::RunningServices running;
  std::uint16_t port = 0;

  Hub() {
    hub::base::HubConfig config = hub::bench::config_paired_with(kToken);
    for (std::size_t i = 0; i < kScales; ++i) {
      hub::base::ScaleEntry e;
      e.device_id = device_id(i);
      e.name = e.device_id;
      e.port = ptys[i].slave_path();
      e.protocol = "generic_ascii";
      config.scales.push_back(e);
    }
    for (std::size_t i = 0; i < kScales; ++i) {
      hub::base::ScaleEntry e;
      e.device_id = SocketHidBackend::device_id(i);
      e.name = e.device_id;
      e.family = "hid";
      config.scales.push_back(e);
    }
    hub::app::HubOptions options;
    options.hid = hid;
    running = hub::bench::start_hub(std::move(config), std::move(options));
    port = running.port;
  }

  static std::string device_id(std::size_t i) { return "pty-" + std::to_string(i); }

  // Waits until no scale is open any more (the last release wakes each reader).
  bool all_closed() {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      bool any = false;
      for (std::size_t i = 0; i < kScales; ++i) {
        any = any || running.hub->scales().is_open(device_id(i)) ||
              running.hub->scales().is_open(SocketHidBackend::device_id(i));
      }
      if (!any) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

Hub& hub_under_test() {
  static Hub h;
  return h;
}

// Sends one stream request and waits for its reply; false on any failure.
bool stream_request(hub::testing::SimpleWsClient& client, std::string_view action,
                    const std::string& device_id) {
  const std::string id = std::string(action) + device_id;
  auto reply = client.request(id,
                              R"({"id":")" + id + R"(","action":")" + std::string(action) +
                                  R"(","token":")" + kToken + R"(","params":{"device_id":")" +
                                  device_id + R"("}})",
                              10s);
  return reply && nlohmann::json::parse(*reply)["ok"].get<bool>();
}

// The process's user plus system CPU time.
std::chrono::microseconds process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return std::chrono::microseconds(us(u.ru_utime) + us(u.ru_stime));
}

void BM_FrameToEvent(benchmark::State& state) {
  Hub& h = hub_under_test();
  for (auto _ : state) {
    auto client = hub::testing::SimpleWsClient::connect(h.port, 10s);
    if (!client || !stream_request(*client, "scale.stream.start", Hub::device_id(0))) {
      state.SkipWithError("the stream did not start");
      return;
    }
    std::vector<double> us;
    int lost = 0;
    for (int i = 0; i < kFrames; ++i) {
      // Alternate weights, so that every frame is a change and is pushed.
      const std::string frame = i % 2 ? "ST,GS,+0002.00kg\r\n" : "ST,GS,+0001.00kg\r\n";
      const double expected = i % 2 ? 2000.0 : 1000.0;
      const auto t0 = Clock::now();
      if (!h.ptys[0].send(frame)) break;
      const auto this_weight = [&](const nlohmann::json& d) {
        return d.value("weight_g", -1.0) == expected;
      };
      if (!hub::bench::wait_event(*client, "scale.weight", this_weight, 10s)) {
        ++lost;
        continue;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stream_request(*client, "scale.stream.stop", Hub::device_id(0));
    state.counters["frames"] = static_cast<double>(us.size());
    state.counters["lost_events"] = lost;
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    fmt::print("frame -> scale.weight over {} frames: p50 {:.0f} us, p99 {:.0f} us, lost {}\n",
               us.size(), percentile(us, 0.50), percentile(us, 0.99), lost);
  }
}

// CPU of the whole process while `open` scales stream and nothing is written; the bench's
// own client sits idle in the same process meanwhile. range(1) is 1 for the HID scales.
void BM_IdleCpu(benchmark::State& state) {
  Hub& h = hub_under_test();
  const auto open = static_cast<std::size_t>(state.range(0));
  const bool hid_scales = state.range(1) == 1;
  const auto id = [hid_scales](std::size_t i) {
    return hid_scales ? SocketHidBackend::device_id(i) : Hub::device_id(i);
  };
  for (auto _ : state) {
    if (!h.all_closed()) {
      state.SkipWithError("a scale of an earlier run is still open");
      return;
    }
    auto client = hub::testing::SimpleWsClient::connect(h.port, 10s);
    if (!client) {
      state.SkipWithError("no connection");
      return;
    }
    for (std::size_t i = 0; i < open; ++i) {
      if (!stream_request(*client, "scale.stream.start", id(i))) {
        state.SkipWithError("a stream did not start");
        return;
      }
    }
    std::this_thread::sleep_for(500ms);  // let the opens settle before measuring
    const auto cpu0 = process_cpu();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto cpu = process_cpu() - cpu0;
    const auto wall = Clock::now() - wall0;
    const double pct = 100.0 * std::chrono::duration<double>(cpu).count() /
                       std::chrono::duration<double>(wall).count();
    for (std::size_t i = 0; i < open; ++i) stream_request(*client, "scale.stream.stop", id(i));
    state.counters["open_scales"] = static_cast<double>(open);
    state.counters["cpu_pct_of_core"] = pct;
    fmt::print("hub CPU with {} idle open {} scale(s): {:.3f} % of one core over {:.1f} s\n", open,
               hid_scales ? "HID" : "serial", pct, std::chrono::duration<double>(wall).count());
  }
}

// CPU of the whole process with four steady scales (one reading each, then nothing: no preview
// event is due) held open either by the live previews of the UI commands or by plain engine
// subscriptions; range(0) is 1 for the previews.
void BM_PreviewCpu(benchmark::State& state) {
  Hub& h = hub_under_test();
  const bool previews = state.range(0) == 1;
  hub::rt::Runtime shell(1, 2);
  std::atomic<int> events{0};
  hub::commands::UiServices ui{
      .config = h.running.hub->config(),
      .ws_status = {},
      .bundle_requests = {},
      .async_executor = shell.executor(),
      .blocking_pool = shell.blocking_pool(),
      .report_panic = {},
      .scales = &h.running.hub->scales(),
      .emit_event =
          [&events](std::string_view, const nlohmann::json&) {
            events.fetch_add(1);
            return true;
          },
  };
  for (auto _ : state) {
    if (!h.all_closed()) {
      state.SkipWithError("a scale of an earlier run is still open");
      return;
    }
    std::vector<hub::scale::ScaleSubscription> held;
    for (std::size_t i = 0; i < kScales; ++i) {
      if (previews) {
        std::promise<bool> done;
        hub::commands::route_ui_call(
            ui, {"cmd_start_scale_preview",
                 hub::commands::ui_args_from_json(R"({"deviceId":")" + Hub::device_id(i) + "\"}"),
                 [&done](hub::commands::UiReply r) { done.set_value(r.has_value()); }});
        if (!done.get_future().get()) {
          state.SkipWithError("a preview did not start");
          return;
        }
      } else {
        auto entry = hub::base::ScaleEntry{};
        entry.device_id = Hub::device_id(i);
        entry.port = h.ptys[i].slave_path();
        entry.protocol = "generic_ascii";
        auto sub = shell.block_on(h.running.hub->scales().subscribe(entry));
        if (!sub) {
          state.SkipWithError("a scale did not open");
          return;
        }
        held.push_back(std::move(*sub));
      }
      h.ptys[i].send("ST,GS,+0001.00kg\r\n");
    }
    std::this_thread::sleep_for(1s);  // the first events and readings settle
    const int events_before = events.load();
    const auto cpu0 = process_cpu();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto cpu = process_cpu() - cpu0;
    const auto wall = Clock::now() - wall0;
    const int steady_events = events.load() - events_before;
    const double pct = 100.0 * std::chrono::duration<double>(cpu).count() /
                       std::chrono::duration<double>(wall).count();
    for (std::size_t i = 0; i < kScales; ++i) {
      std::promise<void> done;
      hub::commands::route_ui_call(
          ui, {"cmd_stop_scale_preview",
               hub::commands::ui_args_from_json(R"({"deviceId":")" + Hub::device_id(i) + "\"}"),
               [&done](hub::commands::UiReply) { done.set_value(); }});
      done.get_future().wait();
    }
    held.clear();
    state.counters["previews"] = previews ? 4 : 0;
    state.counters["cpu_pct_of_core"] = pct;
    state.counters["events_while_steady"] = steady_events;
    fmt::print("CPU with four steady scales, {}: {:.3f} % of one core over {:.1f} s, {} events\n",
               previews ? "previewed" : "open without previews", pct,
               std::chrono::duration<double>(wall).count(), steady_events);
  }
  // The preview threads end within a turn of their stop.
  std::this_thread::sleep_for(500ms);
}

BENCHMARK(BM_PreviewCpu)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameToEvent)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)
    ->Args({0, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
