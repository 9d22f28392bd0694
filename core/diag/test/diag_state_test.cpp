/*
 * Checks the daily state file on disk and the two routes by which counts reach it. The first tests
 * load, save and bump counts directly in a directory below a temporary path, comparing the exact
 * text written or the struct read back. The later ones count through DiagQueue on a runtime and
 * look for the row in the hub home directory. A bump builds on what a load returns, so the way a
 * load treats a bad file also decides what the next save keeps.
 */
#include "core/diag/diag_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/diag/diag_queue.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::diag {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<DiagDailyCounts>;

}  // namespace

// Stands outside the unnamed namespace so that argument-dependent lookup finds it when GoogleTest
// prints a row in a failed comparison.
void PrintTo(const DiagDailyCounts& row, std::ostream* os) {
  *os << row.date << " " << row.device_key << " ok=" << row.ok << " failed=" << row.failed;
}

namespace {

class DiagState : public ::testing::Test {
 protected:
  // Two levels below the temporary directory, and the fixture makes neither, so a first save has
  // to create both.
  fs::path home() const { return dir_.path() / "home" / ".ternvale-hub"; }
  fs::path file() const { return home() / "diag-state.json"; }
  void write(const std::string& text) {
    fs::create_directories(home());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test loads it.
    std::ofstream(file(), std::ios::binary) << text;
  }
  // The placeholder turns an absent file into an ordinary mismatch instead of an access to an
  // empty value.
  std::string saved_text() const { return platform::read_file(file()).value_or("<none>"); }

  hub::testing::TempDir dir_;
};

TEST_F(DiagState, MissingFileIsTheDefaultAndTheFirstSaveCreatesTheDirectory) {
  EXPECT_EQ(load_diag_state(home()), DiagStateFile{});
  ASSERT_TRUE(save_diag_state(home(), {}));
  EXPECT_EQ(saved_text(), "{\n  \"next_seq\": 0,\n  \"daily\": []\n}");
}

TEST_F(DiagState, WrittenIndentedInKeyOrderAndReadBack) {
  // The second key mixes Chinese text with quotes: the characters are written as plain UTF-8 and
  // just the quotes are escaped.
  const DiagStateFile state{
      42, {{"2026-03-01", "usb:0A5F", 3, 1}, {"2026-03-02", "打印机\"1\"", 0, 7}}};
  ASSERT_TRUE(save_diag_state(home(), state));
  EXPECT_EQ(saved_text(),
            "{\n"
            "  \"next_seq\": 42,\n"
            "  \"daily\": [\n"
            "    {\n"
            "      \"date\": \"2026-03-01\",\n"
            "      \"device_key\": \"usb:0A5F\",\n"
            "      \"ok\": 3,\n"
            "      \"failed\": 1\n"
            "    },\n"
            "    {\n"
            "      \"date\": \"2026-03-02\",\n"
            "      \"device_key\": \"打印机\\\"1\\\"\",\n"
            "      \"ok\": 0,\n"
            "      \"failed\": 7\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_diag_state(home()), state);
}

TEST_F(DiagState, UnreadableFilesLoadAsTheDefault) {
  // One bad part voids the whole file. Where next_seq is a valid 5 it is dropped too, so a row
  // without "failed", a null list, trailing text or a byte that is not UTF-8 gives no half-read
  // state.
  const std::string texts[] = {
      "not json",
      R"({"next_seq":5,"daily":[{"date":"d","device_key":"k","ok":1}]})",
      R"({"next_seq":5,"daily":null})",
      R"({"next_seq":5} x)",
      R"({"next_seq":-1})",
      "{\"next_seq\":5,\"daily\":[{\"date\":\"\xff\",\"device_key\":\"k\",\"ok\":1,\"failed\":0}]}",
  };
  for (const std::string& text : texts) {
    write(text);
    EXPECT_EQ(load_diag_state(home()), DiagStateFile{}) << text;
  }
}

TEST_F(DiagState, MissingMembersAndUnknownKeys) {
  // An absent member takes its default, unlike a member of the wrong type, which voids the file; a
  // null "daily" fails above while a missing one is fine here.
  write(R"({"daily":[]})");
  EXPECT_EQ(load_diag_state(home()), DiagStateFile{});
  write(R"({"next_seq":9,"extra":{"a":[1]}})");
  EXPECT_EQ(load_diag_state(home()), (DiagStateFile{9, {}}));
}

TEST_F(DiagState, FailedSavesNameTheirStepAndLeaveTheFile) {
  ASSERT_TRUE(save_diag_state(home(), {1, {}}));
  fs::remove(file());
  fs::create_directories(file() / "inside");  // a directory where the file goes
  auto r = save_diag_state(home(), {2, {}});
  ASSERT_FALSE(r);
  // The temp file was written; moving it over the directory is the step that failed.
  EXPECT_TRUE(r.error().starts_with("落盘诊断状态失败: ")) << r.error();

  // A regular file in the place of a parent directory makes the save fail one step earlier, before
  // there is anything to move.
  const fs::path blocked = dir_.path() / "file";
  std::ofstream(blocked) << "x";
  r = save_diag_state(blocked / "home", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建诊断目录失败: ")) << r.error();
}

// A row is found by date and key together, with case mattering, and new rows go to the end. Row
// "b" starts at 1/0 and gains 2/3, which gives 3/3 in its old place, and next_seq stays 17
// throughout.
TEST_F(DiagState, CountsGrowOneRowPerDateAndExactDeviceKey) {
  write(R"({"next_seq":17,"daily":[{"date":"2026-03-01","device_key":"a","ok":1,"failed":0}]})");
  ASSERT_TRUE(bump_daily_counts(home(), "2026-03-01", "a", 0, 1));
  ASSERT_TRUE(bump_daily_counts(home(), "2026-03-01", "b", 1, 0));
  ASSERT_TRUE(bump_daily_counts(home(), "2026-03-01", "A", 1, 0));
  ASSERT_TRUE(bump_daily_counts(home(), "2026-03-02", "a", 1, 0));
  ASSERT_TRUE(bump_daily_counts(home(), "2026-03-01", "b", 2, 3));
  EXPECT_EQ(load_diag_state(home()), (DiagStateFile{17,
                                                    {{"2026-03-01", "a", 1, 1},
                                                     {"2026-03-01", "b", 3, 3},
                                                     {"2026-03-01", "A", 1, 0},
                                                     {"2026-03-02", "a", 1, 0}}}));
}

// The broken text loads as the default, so the bump succeeds and its save replaces the file, with
// next_seq back at 0.
TEST_F(DiagState, CorruptFileStartsAFreshCount) {
  write("{broken");
  ASSERT_TRUE(bump_daily_counts(home(), "2026-03-01", "a", 0, 1));
  EXPECT_EQ(load_diag_state(home()), (DiagStateFile{0, {{"2026-03-01", "a", 0, 1}}}));
}

// The load, change and save of a bump must run as one unit across threads. Four of the eight
// threads share a key and add 20 each, so both rows must reach 80; an interleaved save would lose
// counts.
TEST_F(DiagState, ConcurrentCountsAreNotLost) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(bump_daily_counts(home(), "2026-03-01", t % 2 ? "odd" : "even", 1, 0));
      }
    });
  }
  for (auto& t : threads) t.join();
  // The rows come in the order of their first counts, whichever thread that was.
  EXPECT_THAT(load_diag_state(home()).daily,
              ::testing::UnorderedElementsAre(
                  DiagDailyCounts{"2026-03-01", "even", kThreads / 2 * kEach, 0},
                  DiagDailyCounts{"2026-03-01", "odd", kThreads / 2 * kEach, 0}));
}

TEST(LocalDateToday, IsTheLocalCalendarDate) {
  const std::string today = local_date_today();
  EXPECT_TRUE(std::regex_match(today, std::regex(R"(\d{4}-\d{2}-\d{2})"))) << today;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char expected[16];
  std::strftime(expected, sizeof expected, "%Y-%m-%d", &local);
  // Taken a moment apart: equal unless midnight passed in between.
  if (today != expected) {
    // The expected text was taken later than the first date, so after a midnight in between a
    // fresh call has to match it.
    EXPECT_EQ(local_date_today(), expected);
  }
}

// Members are built in the order of declaration: the temporary home has to be in place before
// hub_home_dir() is evaluated for the queue, and the pool before the objects that take it.
class CountDailyOutcome : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished, so the test can read the file or the log straight
  // afterwards.
  void count(std::string key, std::uint64_t ok, std::uint64_t failed) {
    runtime_.block_on(queue_.count_daily_outcome(std::move(key), ok, failed));
  }
  hub::testing::TempHome home_;
  boost::asio::thread_pool pool_{1};
  base::ConfigStore config_{base::HubConfig{}, pool_};
  rt::Runtime runtime_{1, pool_};
  DiagQueue queue_{platform::hub_home_dir(), config_, pool_};
};

TEST_F(CountDailyOutcome, CountsTodayInTheHubHomeDirectory) {
  count("usb:1", 1, 0);
  count("usb:1", 0, 1);
  EXPECT_EQ(load_diag_state(platform::hub_home_dir()).daily,
            (Rows{{local_date_today(), "usb:1", 1, 1}}));
}

// The count returns nothing to its caller, so a directory that cannot be created shows up as one
// warning that carries the error text of the save.
TEST_F(CountDailyOutcome, FailureIsOnlyLogged) {
  fs::create_directories(home_.home());
  std::ofstream(platform::hub_home_dir()) << "a file where the directory must be";
  hub::testing::LogCapture log("diag");
  count("usb:1", 1, 0);
  EXPECT_EQ(log.text(),
            "warning 诊断每日计数累计失败（不影响业务）: 创建诊断目录失败: Not a directory\n");
}

}  // namespace
}  // namespace hub::diag
