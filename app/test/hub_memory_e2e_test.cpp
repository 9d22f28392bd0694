// The hub executable gives back the memory of big messages: after eight connections each sent
// one large message, its resident memory is back near what it was with them idle.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/test/running_hub.hpp"
#include "testing/ws_client.hpp"

namespace hub::app::test {
namespace {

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

}  // namespace
}  // namespace hub::app::test
