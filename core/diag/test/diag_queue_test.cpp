#include "core/diag/diag_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/diag/diag_files.hpp"
#include "core/diag/diag_state.hpp"
#include "core/diag/event_queue.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/rt/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace hub::diag {
namespace {

namespace fs = std::filesystem;

DiagBundleRequest req(std::string id, std::uint32_t hours,
                      std::optional<std::string> note = std::nullopt,
                      std::optional<std::string> at = std::nullopt) {
  return {std::move(id), hours, std::move(note), std::move(at)};
}

std::vector<std::uint64_t> seqs_of(const std::vector<StoredDiagEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const StoredDiagEvent& e : events) out.push_back(e.seq);
  return out;
}

// A queue of stored events with these sequence numbers.
std::vector<StoredDiagEvent> queue_of(std::uint64_t first, std::uint64_t count) {
  std::vector<StoredDiagEvent> out;
  const base::DiagEvent e = base::diag_event_error("print", "PRINT_FAILED", "m");
  for (std::uint64_t s = first; s < first + count; ++s) {
    out.push_back(stored_diag_event(e, s, "b", std::chrono::system_clock::time_point{}));
  }
  return out;
}

class EventQueue : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / ".ternvale-hub"; }
  std::uint64_t append(const base::DiagEvent& e = base::diag_event_warning("ws", "X", "m")) {
    auto seq = append_diag_event(home(), e, "acme");
    EXPECT_TRUE(seq) << seq.error();
    return seq.value_or(0);
  }
  hub::testing::TempDir dir_;
};

TEST_F(EventQueue, SequenceNumbers) {
  struct Case {
    const char* what;
    std::uint64_t next_seq;  // of the state file; 0: no file
    std::vector<StoredDiagEvent> queue;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"first event ever", 0, {}, 1},
      {"queue emptied by acknowledgements", 57, {}, 57},
      {"state lost while the queue holds 40", 0, queue_of(38, 3), 41},
      {"queue behind the counter", 9, queue_of(3, 2), 9},
  };
  for (const Case& c : cases) {
    fs::remove_all(home());
    if (c.next_seq > 0) {
      ASSERT_TRUE(save_diag_state(home(), {c.next_seq, {}}));
    }
    if (!c.queue.empty()) {
      ASSERT_TRUE(save_diag_queue(home(), c.queue));
    }
    EXPECT_EQ(append(), c.expected) << c.what;
    EXPECT_EQ(load_diag_state(home()).next_seq, c.expected + 1) << c.what;
    EXPECT_EQ(load_diag_queue(home()).back().seq, c.expected) << c.what;
  }
}

TEST_F(EventQueue, StoredEventIsRedactedAndStamped) {
  base::PrinterEntry printer;
  printer.device_id = "usb:1";
  printer.name = "Zebra";
  printer.connection = "usb";
  base::DiagEvent e = base::diag_event_with_printer(
      base::diag_event_error("print_local", "PRINT_FAILED", "code 123456 at /a/b/c.zpl"), printer);
  e.job_id = "job-1";
  append(e);
  const StoredDiagEvent s = load_diag_queue(home()).at(0);
  EXPECT_EQ(s.message, "code *** at c.zpl");
  EXPECT_EQ(s.printer, (PrinterSnapshot{"Zebra", std::nullopt, "usb"}));
  EXPECT_EQ(s.device_id, "usb:1");
  EXPECT_EQ(s.job_id, "job-1");
  EXPECT_EQ(s.brand, "acme");
  EXPECT_EQ(s.os, platform::kHubPlatform);
  EXPECT_EQ(s.occurred_at.size(), 24u) << s.occurred_at;
  EXPECT_TRUE(s.occurred_at.ends_with("Z"));
}

TEST_F(EventQueue, LevelIsWarningOnlyWhenExactly) {
  for (const auto& [level, stored] : std::vector<std::pair<std::string, std::string>>{
           {"warning", "warning"}, {"Warning", "error"}, {"info", "error"}, {"", "error"}}) {
    base::DiagEvent e = base::diag_event_error("s", std::nullopt, "m");
    e.level = level;
    append(e);
    EXPECT_EQ(load_diag_queue(home()).back().level, stored) << level;
  }
}

TEST_F(EventQueue, CapDropsTheOldestWithOneWarning) {
  for (std::uint64_t filled : {2000u, 2500u}) {
    fs::remove_all(home());
    ASSERT_TRUE(save_diag_queue(home(), queue_of(1, filled)));
    hub::testing::LogCapture log("diag");
    const std::uint64_t seq = append();
    const auto queue = load_diag_queue(home());
    ASSERT_EQ(queue.size(), kDiagQueueCap);
    EXPECT_EQ(queue.front().seq, filled + 2 - kDiagQueueCap);
    EXPECT_EQ(queue.back().seq, seq);
    EXPECT_EQ(log.text(), "warning 诊断队列超上限 2000 条，已丢弃最旧 " +
                              std::to_string(filled + 1 - kDiagQueueCap) + " 条未发事件\n");
  }
}

TEST_F(EventQueue, FailedStateSaveQueuesNothing) {
  fs::create_directories(home() / kDiagStateFileName / "x");
  auto r = append_diag_event(home(), base::diag_event_error("s", std::nullopt, "m"), "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("落盘诊断状态失败: ")) << r.error();
  EXPECT_FALSE(fs::exists(home() / kDiagQueueFileName));
}

TEST_F(EventQueue, Removal) {
  ASSERT_TRUE(save_diag_queue(home(), queue_of(1, 5)));
  const auto written = fs::last_write_time(home() / kDiagQueueFileName);
  auto r = remove_diag_events(home(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->left, 5u);
  EXPECT_EQ(fs::last_write_time(home() / kDiagQueueFileName), written);

  fs::remove(home() / kDiagQueueFileName);
  ASSERT_TRUE(save_diag_queue(home(), queue_of(1, 5)));
  r = remove_diag_events(home(), {2, 4, 99});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->before, 5u);
  EXPECT_EQ(r->left, 3u);
  EXPECT_EQ(seqs_of(load_diag_queue(home())), (std::vector<std::uint64_t>{1, 3, 5}));

  // None queued: rewritten unchanged (the broken line goes).
  std::ofstream(home() / kDiagQueueFileName, std::ios::app) << "broken\n";
  r = remove_diag_events(home(), {77});
  ASSERT_TRUE(r);
  EXPECT_EQ(platform::read_file(home() / kDiagQueueFileName).value(),
            diag_queue_text(load_diag_queue(home())));
}

// The state is written unsynced on each append; lost with a power cut, the queue file's lines
// (acknowledged ones not yet rewritten included) still keep a number from being given twice.
TEST_F(EventQueue, AcknowledgedNumberIsNotGivenAgainWhenTheStateIsLost) {
  EXPECT_EQ(append(), 1u);
  EXPECT_EQ(append(), 2u);
  EXPECT_EQ(append(), 3u);
  ASSERT_TRUE(remove_diag_events(home(), {3}));
  fs::remove(home() / kDiagStateFileName);
  std::ofstream(home() / kDiagQueueFileName, std::ios::app) << "\n";  // read again from disk
  EXPECT_EQ(append(), 4u);
  EXPECT_EQ(seqs_of(load_diag_queue(home())), (std::vector<std::uint64_t>{1, 2, 4}));
}

// Appends, counts and removals from two runtimes at once lose nothing and never clash on a
// temp file.
TEST_F(EventQueue, OverlappingCyclesLoseNothing) {
  constexpr int kEach = 60;
  boost::asio::thread_pool pool(4);
  base::ConfigStore config(base::HubConfig{}, pool);
  DiagQueue queue(home(), config, pool);
  rt::Runtime a(2, pool);
  rt::Runtime b(2, pool);
  hub::testing::LogCapture log("diag");
  auto producer = [&](std::string key) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      base::DiagEvent e = base::diag_event_error("print", std::nullopt, key);
      co_await queue.enqueue(std::move(e));
      std::string k = key;
      co_await queue.count_daily_outcome(std::move(k), 1, 0);
    }
  };
  // Removes the queue's oldest events while the producers run; counts what it removed.
  std::size_t removed = 0;
  auto remover = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      auto front = pending_diag_events(home(), 1);
      if (front.empty()) continue;
      std::vector<std::uint64_t> seqs{front[0].seq};
      auto r = remove_diag_events(home(), seqs);
      if (r) removed += r->before - r->left;
    }
    co_return;
  };
  auto fa = boost::asio::co_spawn(a.executor(), producer("a"), boost::asio::use_future);
  auto fb = boost::asio::co_spawn(b.executor(), producer("b"), boost::asio::use_future);
  auto fr = boost::asio::co_spawn(b.executor(), remover(), boost::asio::use_future);
  fa.get();
  fb.get();
  fr.get();
  const auto left = load_diag_queue(home());
  EXPECT_EQ(left.size() + removed, 2u * kEach);
  const std::vector<std::uint64_t> left_seqs = seqs_of(left);
  const std::set<std::uint64_t> unique(left_seqs.begin(), left_seqs.end());
  EXPECT_EQ(unique.size(), left.size());
  EXPECT_EQ(load_diag_state(home()).next_seq, 2u * kEach + 1);
  const auto daily = load_diag_state(home()).daily;
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(daily[0].ok + daily[1].ok, 2u * kEach);
  EXPECT_TRUE(log.lines_with("失败").empty()) << log.text();
}

class DiagQueueService : public ::testing::Test {
 protected:
  hub::testing::TempHome home_;
  boost::asio::thread_pool pool_{2};
  base::ConfigStore config_{base::HubConfig{}, pool_};
  rt::Runtime runtime_{1, pool_};
  DiagQueue queue_{platform::hub_home_dir(), config_, pool_};
};

TEST_F(DiagQueueService, BrandFromTheConfigurationElseTernvale) {
  runtime_.block_on(queue_.enqueue(base::diag_event_warning("ws", "X", "m")));
  {
    auto w = config_.write_blocking();
    w->hub.brand = "";
  }
  runtime_.block_on(queue_.enqueue(base::diag_event_warning("ws", "X", "m")));
  const auto events = load_diag_queue(platform::hub_home_dir());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].brand, "ternvale");
  EXPECT_EQ(events[1].brand, "");
}

TEST_F(DiagQueueService, FailureIsOnlyLogged) {
  fs::create_directories(home_.home());
  std::ofstream(platform::hub_home_dir()) << "a file where the directory must be";
  hub::testing::LogCapture log("diag");
  runtime_.block_on(queue_.enqueue(base::diag_event_warning("ws", "X", "m")));
  EXPECT_EQ(log.text(),
            "warning 诊断事件入队失败（不影响业务）: 创建诊断目录失败: Not a directory\n");
}

TEST_F(DiagQueueService, BundleRequestsAreReplacedAndRemovedById) {
  EXPECT_TRUE(queue_.bundle_requests().empty());
  queue_.replace_bundle_requests({req("a", 1), req("b", 2), req("a", 3)});
  queue_.remove_bundle_request("a");
  EXPECT_EQ(queue_.bundle_requests(), (std::vector<DiagBundleRequest>{req("b", 2)}));
  queue_.replace_bundle_requests({});
  EXPECT_TRUE(queue_.bundle_requests().empty());
}

}  // namespace
}  // namespace hub::diag
