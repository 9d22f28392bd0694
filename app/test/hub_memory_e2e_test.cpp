// The hub executable gives back the memory of big messages: after eight connections each sent
// one large message, its resident memory is back near what it was with them idle. And what a
// stranger's message makes the hub build is bounded: its peak resident memory grows by little
// more than the message.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/test/running_hub.hpp"
#include "testing/ws_client.hpp"

namespace hub::app::test {
namespace {

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"); none when it cannot be read.
std::optional<long> status_kib(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return std::nullopt;
}

// Sets the process's peak resident memory back to what it holds now.
bool reset_peak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// {"id":…,"action":"hub.info","params":[0,0,…]} of `bytes` bytes, without a token: what any
// web page on the station can send.
std::string unpaired_array_message(const std::string& id, std::size_t bytes) {
  std::string text = R"({"id":")" + id + R"(","action":"hub.info","params":[0)";
  while (text.size() + 3 < bytes) text += ",0";
  return text + "]}";
}

// The growth of the hub's peak resident memory, in KiB, while `clients` each send one such
// message at once and read its reply, which must be BAD_REQUEST.
std::optional<long> peak_growth_kib(RunningHub& hub,
                                    std::vector<hub::testing::SimpleWsClient>& clients,
                                    std::size_t bytes) {
  const int pid = hub.process->pid();
  const auto idle = resident_kib(pid);
  if (!idle || !reset_peak(pid)) return std::nullopt;
  std::vector<std::string> codes(clients.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    senders.emplace_back([&, i] {
      const std::string id = "big" + std::to_string(i);
      auto reply = clients[i].request(id, unpaired_array_message(id, bytes), 60s);
      if (!reply) return;
      auto j = nlohmann::json::parse(*reply, nullptr, false);
      if (j.contains("error")) codes[i] = j["error"].value("code", "");
    });
  }
  for (auto& t : senders) t.join();
  for (const std::string& code : codes) EXPECT_EQ(code, "BAD_REQUEST");
  const auto peak = status_kib(pid, "VmHWM");
  if (!peak) return std::nullopt;
  return *peak - *idle;
}

TEST(HubExecutableMemory, BigMessagesLeaveNoResidentMemoryBehind) {
  RunningHub hub;
  // Freed blocks go back at once, as the release build's allocator gives them back, not into
  // the sanitizer's quarantine.
  hub.extra_env = {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}};
  ASSERT_TRUE(hub.start());
  std::vector<hub::testing::SimpleWsClient> clients;
  for (int i = 0; i < 8; ++i) {
    auto c = hub::testing::SimpleWsClient::connect(hub.port, 10s);
    ASSERT_TRUE(c) << c.error();
    clients.push_back(std::move(*c));
  }
  // Idle, and once more after one small request each, so both figures include what a
  // connection keeps for its life.
  for (auto& c : clients) ASSERT_TRUE(c.request("i", R"({"id":"i","action":"hub.info"})", 10s));
  const auto idle = resident_kib(hub.process->pid());
  ASSERT_TRUE(idle);

  // A binary message is read whole and dropped; the request behind it is answered only once
  // it was. Frames are at most 32 MiB: the message goes in two.
  const std::string half(30u << 20, 'x');
  for (auto& c : clients) {
    ASSERT_TRUE(c.send_frame(hub::testing::WsOpcode::Binary, half, false));
    ASSERT_TRUE(c.send_frame(hub::testing::WsOpcode::Continuation, half, true));
    ASSERT_TRUE(c.request("b", R"({"id":"b","action":"hub.info"})", 60s));
  }
  std::optional<long> after;
  // The last buffer is released a moment after its reply is out.
  EXPECT_TRUE(eventually([&] {
    after = resident_kib(hub.process->pid());
    return after && *after < *idle + 8 * 1024;
  })) << "idle "
      << *idle << " KiB, after the big messages " << after.value_or(-1) << " KiB";
  std::printf("resident memory: idle %ld KiB, after eight 60 MB messages %ld KiB\n", *idle,
              after.value_or(-1));
}

TEST(HubExecutableMemory, AStrangersArrayMessageCostsLittleMoreThanItsText) {
  RunningHub hub;
  hub.extra_env = {{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}};
  ASSERT_TRUE(hub.start());
  std::vector<hub::testing::SimpleWsClient> clients;
  for (int i = 0; i < 4; ++i) {
    auto c = hub::testing::SimpleWsClient::connect(hub.port, 10s);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->request("i", R"({"id":"i","action":"hub.info"})", 10s));
    clients.push_back(std::move(*c));
  }
  constexpr std::size_t kMessage = 16u << 20;
  constexpr long kMessageKib = kMessage >> 10;
  std::vector<hub::testing::SimpleWsClient> one;
  one.push_back(std::move(clients.back()));
  clients.pop_back();
  const auto single = peak_growth_kib(hub, one, kMessage);
  ASSERT_TRUE(single);
  clients.push_back(std::move(one.back()));
  // Back to idle before the next figure.
  ASSERT_TRUE(clients[0].request("i", R"({"id":"i","action":"hub.info"})", 10s));
  const auto four = peak_growth_kib(hub, clients, kMessage);
  ASSERT_TRUE(four);
  std::printf("peak resident memory above idle: one 16 MiB message %ld KiB, four at once %ld KiB\n",
              *single, *four);
  // The text itself is held while it is read (its buffer grows by doubling); the params are
  // never built into a tree many times its size.
  EXPECT_LE(*single, 2 * kMessageKib);
  EXPECT_LE(*four, 4 * 2 * kMessageKib);
}

}  // namespace
}  // namespace hub::app::test
