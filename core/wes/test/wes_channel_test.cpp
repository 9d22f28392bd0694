#include "core/wes/wes_channel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/file_size_limit.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::wes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

NewWesEvent failed_event(std::string device, std::optional<std::string> job = "j-1") {
  return NewWesEvent{"org-1",
                     std::move(device),
                     std::move(job),
                     "failed",
                     json{{"reason_code", "unknown"}, {"instruction", "拣货"}},
                     "2026-01-02T03:04:05.006Z"};
}

std::string line_of(const std::string& device, std::uint64_t seq) {
  return R"({"device_id":")" + device + R"(","device_seq":)" + std::to_string(seq) +
         R"(,"event_code":"progress","payload":null,"occurred_at":"t","organization_id":"o"})";
}

class WesOutbox : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "home" / ".ternvale-hub";
  fs::path outbox = dir / "wes-outbox.jsonl";
  fs::path state = dir / "wes-outbox-state.json";

  std::uint64_t append(const NewWesEvent& e) {
    auto r = append_wes_event(dir, e);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(0);
  }
  void seed(const std::string& outbox_text, std::optional<std::string> state_text = {}) {
    fs::create_directories(dir);
    write_bytes(outbox, outbox_text);
    if (state_text) write_bytes(state, *state_text);
  }
};

TEST_F(WesOutbox, FirstAppendWritesBothFilesInTheirExactForms) {
  EXPECT_EQ(append(failed_event("dev-1")), 1u);
  EXPECT_EQ(read_bytes(outbox),
            R"({"device_id":"dev-1","device_seq":1,"job_id":"j-1","event_code":"failed",)"
            R"("payload":{"instruction":"拣货","reason_code":"unknown"},)"
            R"("occurred_at":"2026-01-02T03:04:05.006Z","organization_id":"org-1"})"
            "\n");
  EXPECT_EQ(read_bytes(state), "{\n  \"next_seq_by_device\": {\n    \"dev-1\": 1\n  }\n}");

  // No job: the key is left out, never written as null; device ids sorted by byte.
  EXPECT_EQ(append(failed_event("Dev-0", std::nullopt)), 1u);
  EXPECT_NE(read_bytes(outbox).find(R"({"device_id":"Dev-0","device_seq":1,"event_code")"),
            std::string::npos);
  EXPECT_EQ(read_bytes(state),
            "{\n  \"next_seq_by_device\": {\n    \"Dev-0\": 1,\n    \"dev-1\": 1\n  }\n}");
}

TEST(WesOutboxStateText, EmptyMappingIsAnEmptyPairOfBraces) {
  EXPECT_EQ(wes_outbox_state_text({}), "{\n  \"next_seq_by_device\": {}\n}");
}

TEST_F(WesOutbox, NumbersContinueAfterTheStateAndTheQueue) {
  struct Case {
    const char* what;
    std::string queued;
    std::optional<std::string> state;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"events 1 to 3 queued, state lost",
       line_of("d", 1) + "\n" + line_of("d", 2) + "\n" + line_of("d", 3) + "\n", std::nullopt, 4},
      {"state at 9, only event 4 queued", line_of("d", 4) + "\n",
       R"({"next_seq_by_device":{"d":9}})", 10},
      {"another device's numbers do not count", line_of("e", 40) + "\n",
       R"({"next_seq_by_device":{"e":41}})", 1},
      // A repeated id keeps the later number, as the reader does.
      {"repeated device id in the state", "", R"({"next_seq_by_device":{"d":30,"d":5}})", 6},
      {"damaged state counts as empty", line_of("d", 2) + "\n", "{not json", 3},
      {"number at the top does not wrap to 0", "",
       R"({"next_seq_by_device":{"d":18446744073709551615}})", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    seed(c.queued, c.state);
    NewWesEvent e = failed_event("d");
    EXPECT_EQ(append(e), c.expected) << c.what;
    auto st = deserialize_wes_outbox_state(read_bytes(state));
    ASSERT_TRUE(st) << c.what;
    EXPECT_EQ(st->next_seq_by_device.at("d"), c.expected) << c.what;
  }
}

TEST_F(WesOutbox, TwoDevicesNumberIndependently) {
  EXPECT_EQ(append(failed_event("a")), 1u);
  EXPECT_EQ(append(failed_event("b")), 1u);
  EXPECT_EQ(append(failed_event("a")), 2u);
  // Acknowledged events are gone, but the state keeps the numbers used.
  ASSERT_TRUE(wes_outbox_ack(dir, {{"a", 1}, {"a", 2}}));
  EXPECT_EQ(append(failed_event("a")), 3u);
  const auto events = read_wes_outbox(dir);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].device_id, "b");
  EXPECT_EQ(events[1].device_seq, 3u);
}

TEST_F(WesOutbox, UnknownCodeIsRefusedAndNothingChanges) {
  seed(line_of("d", 1) + "\n", R"({"next_seq_by_device":{"d":1}})");
  NewWesEvent e = failed_event("d");
  e.event_code = "Failed";
  auto r = append_wes_event(dir, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未知 WES 事件码: Failed");
  EXPECT_EQ(read_bytes(outbox), line_of("d", 1) + "\n");
  EXPECT_EQ(read_bytes(state), R"({"next_seq_by_device":{"d":1}})");
}

TEST_F(WesOutbox, CapKeepsTheNewest2000AndWarnsOnce) {
  std::vector<StoredWesEvent> full;
  for (std::uint64_t i = 1; i <= kOutboxCap; ++i) {
    full.push_back({"d", i, std::nullopt, "progress", nullptr, "t", "o"});
  }
  ASSERT_TRUE(write_wes_outbox(dir, full));
  testing::LogCapture log(kWesLogTarget);
  EXPECT_EQ(append(failed_event("d")), kOutboxCap + 1);
  const auto events = read_wes_outbox(dir);
  ASSERT_EQ(events.size(), kOutboxCap);
  EXPECT_EQ(events.front().device_seq, 2u);
  EXPECT_EQ(events.back().device_seq, kOutboxCap + 1);
  EXPECT_EQ(log.text(), "warning WES outbox 超上限 2000 条，已丢弃最旧 1 条未发事件\n");
}

TEST_F(WesOutbox, BrokenLinesAreSkippedAndDropOutAtTheNextRewrite) {
  seed(line_of("d", 1) + "\r\n\n   \n{\"device_id\":\n" + line_of("d", 2));
  const auto pending = pending_wes_events(dir, 100);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].device_seq, 2u);
  ASSERT_TRUE(wes_outbox_ack(dir, {{"zzz", 1}}));
  EXPECT_EQ(read_bytes(outbox), line_of("d", 1) + "\n" + line_of("d", 2) + "\n");
}

TEST_F(WesOutbox, ABadByteSpoilsOnlyItsOwnLine) {
  std::string bad = line_of("d", 2);
  bad.insert(bad.find("progress"), 1, '\xFF');
  seed(line_of("d", 1) + "\n" + bad + "\n" + line_of("d", 3) + "\n");
  const auto pending = pending_wes_events(dir, 100);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].device_seq, 1u);
  EXPECT_EQ(pending[1].device_seq, 3u);
  // The next append keeps both good events.
  EXPECT_EQ(append(failed_event("d")), 4u);
  EXPECT_EQ(read_wes_outbox(dir).size(), 3u);
}

TEST_F(WesOutbox, AnUnreadableOutboxFailsAppendAndAckAndIsLeftAlone) {
  fs::create_directories(outbox);  // a directory in the file's place
  write_bytes(outbox / "keep", "x");
  auto appended = append_wes_event(dir, failed_event("d"));
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().starts_with("读取 WES outbox 失败: ")) << appended.error();
  EXPECT_FALSE(fs::exists(state));
  auto acked = wes_outbox_ack(dir, {{"d", 1}});
  ASSERT_FALSE(acked);
  EXPECT_TRUE(acked.error().starts_with("读取 WES outbox 失败: ")) << acked.error();
  EXPECT_TRUE(fs::is_directory(outbox));
  EXPECT_EQ(read_bytes(outbox / "keep"), "x");
  // Readers still see an empty queue.
  EXPECT_TRUE(pending_wes_events(dir, 100).empty());
}

TEST_F(WesOutbox, LinesAreWrittenBackInTheirCanonicalForm) {
  seed(
      R"({"organization_id":"o","occurred_at":"t","event_code":"x","device_seq":1,"device_id":"d","extra":1})"
      "\n"
      R"({"device_id":"d","device_seq":2,"job_id":null,"event_code":"x","payload":{"b":1,"a":"é"},"occurred_at":"t","organization_id":"o"})"
      "\n");
  ASSERT_TRUE(wes_outbox_ack(dir, {{"d", 99}}));
  EXPECT_EQ(
      read_bytes(outbox),
      R"({"device_id":"d","device_seq":1,"event_code":"x","payload":null,"occurred_at":"t","organization_id":"o"})"
      "\n"
      R"({"device_id":"d","device_seq":2,"event_code":"x","payload":{"a":"é","b":1},"occurred_at":"t","organization_id":"o"})"
      "\n");
}

TEST_F(WesOutbox, AckRemovesOnlyExactKeysAndAnEmptyListTouchesNothing) {
  seed(line_of("d", 1) + "\n" + line_of("d", 2) + "\n" + line_of("e", 1) + "\n   \n");
  const auto before = fs::last_write_time(outbox);
  ASSERT_TRUE(wes_outbox_ack(dir, {}));
  EXPECT_EQ(fs::last_write_time(outbox), before);
  EXPECT_NE(read_bytes(outbox).find("   \n"), std::string::npos);

  ASSERT_TRUE(wes_outbox_ack(dir, {{"d", 2}, {"e", 7}}));
  EXPECT_EQ(read_bytes(outbox), line_of("d", 1) + "\n" + line_of("e", 1) + "\n");
  ASSERT_TRUE(wes_outbox_ack(dir, {{"d", 1}, {"e", 1}}));
  EXPECT_EQ(read_bytes(outbox), "");  // an empty queue is an empty file
}

TEST_F(WesOutbox, MissingFilesReadAsEmptyAndPendingHonoursTheLimit) {
  EXPECT_TRUE(pending_wes_events(dir, 100).empty());
  std::vector<StoredWesEvent> events;
  for (std::uint64_t i = 1; i <= 30; ++i) {
    events.push_back({"d", i, std::nullopt, "progress", nullptr, "t", "o"});
  }
  ASSERT_TRUE(write_wes_outbox(dir, events));
  EXPECT_EQ(pending_wes_events(dir, 100).size(), 30u);
  const auto first = pending_wes_events(dir, 10);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.back().device_seq, 10u);
}

TEST_F(WesOutbox, AFailedOutboxWriteUsesTheNumberUp) {
  ASSERT_EQ(append(failed_event("d")), 1u);
  const std::string before = read_bytes(outbox);
  NewWesEvent big = failed_event("d");
  big.payload = json{{"blob", std::string(4096, 'x')}};
  {
    // The state file stays small enough; the outbox with the big event does not.
    testing::FileSizeLimit limit(1024);
    auto r = append_wes_event(dir, big);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("写 WES outbox 失败: ")) << r.error();
  }
  EXPECT_EQ(read_bytes(outbox), before);
  EXPECT_EQ(read_bytes(state), "{\n  \"next_seq_by_device\": {\n    \"d\": 2\n  }\n}");
  EXPECT_EQ(append(failed_event("d")), 3u);
}

}  // namespace
}  // namespace hub::wes
