// The detection status through the real ternvale-hub: what a seeded "vision-detect" folder
// holds at start, and the pause list read afresh on every call.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/test/running_hub.hpp"
#include "core/base/config.hpp"
#include "testing/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::app::test::call_action;
using hub::app::test::RunningHub;
using nlohmann::json;

// The id goes in unescaped, which lets a caller place a raw byte such as 0xff inside the JSON
// string.
std::string entry_line(const std::string& id) {
  return R"({"entry_id":")" + id +
         R"(","payload":{"event_id":"e","severity":"P2"},"keyframe_file":null,)"
         R"("extra_keyframes":[],"enqueued_at":"2024-05-01T08:15:30+00:00","attempts":0})";
}

TEST(HubVisionDetect, StatusReportsTheSeededFolder) {
  RunningHub hub;
  const fs::path dir = hub.home.appdata() / "TernvaleHub" / "vision-detect";
  fs::create_directories(dir);
  // Binary mode keeps the line endings as written. Of the six lines, a, b and c count, which gives
  // the outbox_pending of 3 below: a carriage return or a missing final line feed does no harm,
  // and each bad line is dropped without losing those after it.
  std::ofstream(dir / "outbox.jsonl", std::ios::binary)
      << entry_line("a") << "\r\n"
      << entry_line("bad\xff") << "\n"  // not UTF-8
      << "{\"entry_id\":\n"             // broken
      << R"({"entry_id":"k","payload":{},"keyframe_file":"../x.jpg","enqueued_at":"t",)"
      << R"("attempts":0})"
      << "\n"  // key frame outside the folder
      << entry_line("b") << "\n"
      << entry_line("c");  // no final line feed
  std::ofstream(dir / "detect-paused.json") << R"(["cam-1|intrusion"])";
  hub.write_config(hub::base::HubConfig{});
  ASSERT_TRUE(hub.start());
  auto client = hub::testing::SimpleWsClient::connect(hub.port, 10s);
  ASSERT_TRUE(client) << client.error();
  const std::string token = hub.pair(*client);
  ASSERT_FALSE(token.empty());

  // Compares the whole answer, so an added or missing field fails too.
  EXPECT_EQ(call_action(*client, "1", "vision_detect.status", token, json::object()),
            (json{{"id", "1"},
                  {"ok", true},
                  {"data",
                   {{"saturation", json::object()},
                    {"paused", {"cam-1|intrusion"}},
                    {"outbox_pending", 3}}}}));

  // The hub is running and gets no signal about the change. The temporary stream closes at the end
  // of this statement, so the new list is complete on disk before the next call.
  std::ofstream(dir / "detect-paused.json") << R"(["cam-1|intrusion","cam-2|dock_door_open"])";
  const json second = call_action(*client, "2", "vision_detect.status", token, json::object());
  EXPECT_EQ(second["data"]["paused"], (json{"cam-1|intrusion", "cam-2|dock_door_open"}));

  // A missing file means that nothing is paused: the answer is an empty array, neither an error
  // nor the last list read.
  fs::remove(dir / "detect-paused.json");
  EXPECT_EQ(
      call_action(*client, "3", "vision_detect.status", token, json::object())["data"]["paused"],
      json::array());

  // The token is checked as for every paired action.
  const json refused = call_action(*client, "4", "vision_detect.status", "wrong", json::object());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "INVALID_TOKEN");
}

}  // namespace
