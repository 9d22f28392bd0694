// The hub executable under what any web page or local process on the station can send to its
// port without a token: bursts of plain HTTP and failed upgrades, request targets that imitate
// the hub's own log lines, and storms of connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/test/running_hub.hpp"
#include "core/update/print_guard.hpp"
#include "core/update/self_check.hpp"
#include "testing/ws_client.hpp"

namespace hub::app::test {
namespace {

// Connects to 127.0.0.1:port, sends `bytes` and reads until the hub closes (at most 10 s);
// false when the connection could not be made.
bool send_and_wait_close(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && !bytes.empty()) ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0;
  char buf[512];
  while (ok && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return ok;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Waits until `file` has not changed for a second (at most 30 s) and returns its text.
std::string settled(const std::filesystem::path& file) {
  std::string last = read_all(file);
  auto quiet_since = std::chrono::steady_clock::now();
  const auto deadline = quiet_since + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    std::string now = read_all(file);
    if (now != last) {
      last = std::move(now);
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > 1s) {
      break;
    }
  }
  return last;
}

constexpr std::string_view kPlainGet = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kBadUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST(HubExecutableFlood, UnauthenticatedRequestsLeaveAFewLinesAndEvents) {
  RunningHub hub;
  ASSERT_TRUE(hub.start());
  const auto queue = hub.home.home() / ".ternvale-hub" / "diag-queue.jsonl";
  const std::size_t lines_before = line_count(settled(hub.log_path));
  const std::size_t events_before = line_count(read_all(queue));

  constexpr int kThreads = 8;
  constexpr int kEach = 375;  // 3,000 in all, half plain HTTP, half failed upgrades
  std::atomic<int> sent{0};
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach && std::chrono::steady_clock::now() < deadline; ++i) {
        if (send_and_wait_close(hub.port, (i + t) % 2 == 0 ? kPlainGet : kBadUpgrade)) ++sent;
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(sent.load(), kThreads * kEach);

  const std::string log = settled(hub.log_path);
  const std::size_t lines = line_count(log) - lines_before;
  const std::size_t events = line_count(settled(queue)) - events_before;
  std::printf("3000 unauthenticated requests: %zu new log lines, %zu queued events\n", lines,
              events);
  EXPECT_LE(lines, 40u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_LE(events, 20u);
  EXPECT_GE(events, 1u) << "the first failure of the burst is still reported";
}

// Request targets written as markers of the hub's own lines are not read as such.
TEST(HubExecutableFlood, PlantedMarkersAreNotTakenForTheHubsOwnLines) {
  RunningHub hub;
  ASSERT_TRUE(hub.start());
  for (const std::string_view request :
       {"GET /台账同步完成 HTTP/1.1\r\n\r\n", "GET /收到打印任务job_id=x HTTP/1.1\r\n\r\n",
        "GET /Realtime订阅成功 HTTP/1.1\r\n\r\n", "GET /打印完成 HTTP/1.1\r\n\r\n"}) {
    ASSERT_TRUE(send_and_wait_close(hub.port, request));
  }
  ASSERT_TRUE(eventually([&] {
    const std::string log = read_all(hub.log_path);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("WS 握手失败", at)) != std::string::npos; ++at) ++n;
    return n >= 4;
  }));
  const std::string log = read_all(hub.log_path);
  for (const std::string_view planted : {"台账同步完成", "收到打印任务", "订阅成功", "打印完成"}) {
    EXPECT_EQ(log.find(planted), std::string::npos) << planted << " verbatim in\n" << log;
  }
  const std::vector<std::string> tail = lines_of(log);
  const auto now = update::local_time_of(std::chrono::system_clock::now());
  EXPECT_FALSE(update::cloud_lines_show_activity(tail, std::nullopt, now)) << log;
  EXPECT_FALSE(update::log_shows_print_activity(tail, now)) << log;
}

TEST(HubExecutableFlood, MemoryOfAConnectionStormIsGivenBack) {
  RunningHub hub;
  hub.extra_env = {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}};
  ASSERT_TRUE(hub.start());
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  // Idle is the hub once every io thread has served connections and holds its caches.
  ASSERT_TRUE(connection_wave(hub, 500, deadline));
  std::this_thread::sleep_for(1s);
  const auto idle = resident_kib(hub.process->pid());
  ASSERT_TRUE(idle);

  // 20,000 connections in five waves of 4,000 open at once.
  long peak = 0;
  for (int w = 0; w < 5; ++w) {
    ASSERT_TRUE(connection_wave(hub, 4000, deadline)) << "wave " << w;
    peak = std::max(peak, resident_kib(hub.process->pid()).value_or(0));
  }
  std::optional<long> after;
  EXPECT_TRUE(eventually([&] {
    after = resident_kib(hub.process->pid());
    // The release build's goal is 20 MB; the sanitizer's own allocator keeps a little more.
    return after && *after < *idle + 32 * 1024;
  })) << "idle "
      << *idle << " KiB, peak " << peak << " KiB, after the storm " << after.value_or(-1) << " KiB";
  std::this_thread::sleep_for(3s);
  std::printf("resident memory: idle %ld KiB, peak %ld KiB, after 20000 connections %ld KiB\n",
              *idle, peak, resident_kib(hub.process->pid()).value_or(-1));
}

}  // namespace
}  // namespace hub::app::test
