#include "core/base/log_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/test/log_test_support.hpp"
#include "testing/fresh_process.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::log::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hub::testing::in_fresh_process;

fs::path live_log() { return hub_home_dir() / "hub.log"; }

// The messages of hub.log after the start-up line, without time and level.
std::vector<std::string> messages_after_startup() {
  std::vector<std::string> out;
  const auto lines = split_lines(read_file(live_log()));
  for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(lines[i].substr(19));
  return out;
}

struct BatchCase {
  std::string before;  // already in hub.log
  std::string batch;
  std::string rotated;  // hub.log.1 afterwards; empty for no rotation
  std::string live;
};

// Lines handed over together rotate between lines, as lines written one by one do.
TEST(WriteHubLogLines, RotatesBetweenLinesNeverInsideOne) {
  const BatchCase cases[] = {
      {"", "aaaa\nbbbb\n", "", "aaaa\nbbbb\n"},          // exactly the limit of 10
      {"", "aaaa\nbbbb\ncc\n", "aaaa\nbbbb\n", "cc\n"},  // the third passes it
      {"xxxxxxxx\n", "aaaa\n", "xxxxxxxx\n", "aaaa\n"},  // the first passes it
      {"", "a-line-longer-than-ten\nb\n", "a-line-longer-than-ten\n", "b\n"},
      {"xxx\n", "aaa\nbbbbbbb\nc\n", "xxx\naaa\n", "bbbbbbb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + "|" + c.batch);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "logs";
    fs::create_directories(dir);
    write_file(dir / "hub.log", c.before);
    auto state = open_hub_log(dir, 10);
    ASSERT_TRUE(state.has_value());
    auto n = write_hub_log_lines(**state, c.batch);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.batch.size());
    EXPECT_EQ(fs::exists(dir / "hub.log.1"), !c.rotated.empty());
    if (!c.rotated.empty()) {
      EXPECT_EQ(read_file(dir / "hub.log.1"), c.rotated);
    }
    EXPECT_EQ(read_file(dir / "hub.log"), c.live);
  }
}

// With a writer that would hold lines for a minute: a WARN line is in the file when its call
// returns, after the INFO lines before it; a reader in this process, and spdlog's flush, find
// every line logged.
TEST(LogWriter, WarningsReadersAndFlushFindEveryEarlierLineInOrder) {
  in_fresh_process([] {
    testing::TempHome home;
    ASSERT_TRUE(init_logging().has_value());
    ASSERT_TRUE(start_log_writer(std::chrono::minutes(1)));
    auto& ws = get("ws");
    ws.info("one");
    ws.info("two");
    ws.warn("three");
    EXPECT_EQ(messages_after_startup(),
              (std::vector<std::string>{"  INFO one", "  INFO two", "  WARN three"}));
    ws.info("four");
    const auto tail = read_log_tail(1);
    ASSERT_TRUE(tail.has_value()) << tail.error();
    ASSERT_EQ(tail->size(), 1u);
    EXPECT_EQ(tail->front().substr(19), "  INFO four");
    ws.info("five");
    get("update").flush();
    EXPECT_EQ(messages_after_startup().back(), "  INFO five");
  });
}

// Left alone, a queued line reaches the file within moments, also after a reader took the line
// that had woken the writer.
TEST(LogWriter, QueuedLinesReachTheFileOnTheirOwn) {
  in_fresh_process([] {
    testing::TempHome home;
    ASSERT_TRUE(init_logging().has_value());
    ASSERT_TRUE(start_log_writer());
    auto& ws = get("ws");
    for (int round = 0; round < 5; ++round) {
      ws.info("read {}", round);
      ASSERT_TRUE(read_log_tail(1).has_value());
      ws.info("left {}", round);
      const std::string last = fmt::format("  INFO left {}", round);
      EXPECT_TRUE(hub::testing::wait_until(
          [&] {
            const auto m = messages_after_startup();
            return !m.empty() && m.back() == last;
          },
          2s, 1ms))
          << last;
    }
  });
}

// Two threads log many INFO lines and the process ends normally right after, long before the
// writer would have written them of its own accord: every line is in hub.log, each thread's in
// the order it logged them.
TEST(LogWriter, NothingQueuedIsLostAtANormalExit) {
  constexpr int kLines = 20000;
  // A fresh process runs this test again up to the body below: it takes the parent's home from
  // the environment instead of making its own.
  std::optional<testing::TempHome> home;
  if (std::getenv("HUB_LOG_WRITER_TEST_CHILD") == nullptr) {
    home.emplace();
    home->env().set("HUB_LOG_WRITER_TEST_CHILD", "1");
  }
  in_fresh_process([] {
    ASSERT_TRUE(init_logging().has_value());
    ASSERT_TRUE(start_log_writer(std::chrono::minutes(1)));
    auto writer = [](char id) {
      auto& logger = get(std::string("thread-") + id);
      for (int i = 0; i < kLines; ++i) logger.info("{} {:05}", id, i);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
  });
  if (!home) return;
  const std::regex line(R"(  INFO ([ab]) (\d{5}))");
  std::map<std::string, int> next;
  const auto messages = messages_after_startup();
  ASSERT_EQ(messages.size(), 2u * kLines);
  for (const auto& m : messages) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(m, parts, line)) << m;
    ASSERT_EQ(std::stoi(parts[2]), next[parts[1]]++) << m;
  }
}

}  // namespace
}  // namespace hub::log::test
