// The cloud sync supervisor on a manual clock against the fake cloud: binding, ledger sync,
// Realtime intake, polling and unbinding; the back-off of a failing ledger; the loops launched
// once.
#include "core/cloud/cloud_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/cloud/realtime_protocol.hpp"
#include "core/cloud/sync_texts.hpp"
#include "core/cloud/test/job_intake_fixture.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/log_capture.hpp"

namespace hub::cloud::test {
namespace {

using ::testing::HasSubstr;

class CloudSync : public JobIntakeFixture {
 protected:
  CloudSync() {
    auto c = config_.write_blocking();
    base::PrinterEntry printer;
    printer.device_id = "usb-1";
    printer.name = "Label";
    printer.connection = "usb";
    c->printers = {printer};
  }
  std::future<void> supervise() {
    return start(run_cloud_sync(CloudSyncEnv{env(), diag_, loops_, &flags_}));
  }
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const auto& e : diag_.events()) out.push_back(e.error_code.value_or(""));
    return out;
  }
  // The error line of a failed sync up to its first placeholder, and what follows its error
  // text for a back-off of `seconds`.
  static std::string failed_prefix() {
    return std::string(kSyncLedgerFailed.substr(0, kSyncLedgerFailed.find("{}")));
  }
  static std::string polling_tail() { return std::string(kChannelToPolling.substr(2)); }
  static std::string failed_tail(std::uint64_t seconds) {
    const auto tail = kSyncLedgerFailed.substr(kSyncLedgerFailed.find("{}") + 2);
    return fmt::format(fmt::runtime(tail), seconds);
  }

  testing::RecordingDiagSink diag_;
  CloudLoops loops_;
  CloudLoopFlags flags_;
};

TEST_F(CloudSync, FromUnboundToANotifiedJobAndBackToUnbound) {
  {
    auto c = config_.write_blocking();
    c->cloud.enabled = false;
    c->cloud.hub_row_id.reset();
  }
  testing::LogCapture log("cloud");
  auto sync = supervise();
  // Unbound: a silent check every 5 s.
  advance_when_waiting(5s);
  advance_when_waiting(5s);
  clock_.wait_for_sleepers(1);
  EXPECT_TRUE(log.lines_with("云同步状态变化").empty());
  EXPECT_TRUE(fake_.requests().empty());

  config_.write_blocking()->cloud.enabled = true;
  advance_when_waiting(5s);
  EXPECT_TRUE(log.wait_for(std::string(kRealtimeSubscribed)));
  EXPECT_EQ(log.count(std::string(kSyncBecameReady)), 1u);
  // The sync created the hub row; the channel beats for that new row.
  const std::string row_id = config_.read_blocking()->cloud.hub_row_id.value_or("");
  ASSERT_FALSE(row_id.empty());
  ASSERT_TRUE(eventually([&] { return !requests_to("/rest/v1/lumaroks?id=eq.").empty(); }));
  EXPECT_EQ(requests_to("/rest/v1/lumaroks?id=eq.")[0].target, "/rest/v1/lumaroks?id=eq." + row_id);
  EXPECT_EQ(requests_to("/rest/v1/lumaroks?id=eq.")[0].method, "PATCH");

  const json devices = fake_.rows("devices");
  ASSERT_EQ(devices.size(), 1u);
  // The pull after the subscription and the safety tick's, both with the one mapped printer.
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  EXPECT_EQ(exec_.pulls, (std::vector<std::size_t>{1, 1}));
  realtime_.notify_insert({{"id", "job-1"}, {"device_id", devices[0]["id"]}});
  ASSERT_TRUE(eventually([&] { return exec_.finished_ids().size() == 1; }));

  // Realtime goes; polling until the unbinding is seen at pass 10.
  const std::size_t pulls = exec_.pull_count();
  realtime_.drop();
  EXPECT_TRUE(log.wait_for(std::string(kRealtimeReadFailed)));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == pulls + 1; }));
  config_.write_blocking()->cloud.enabled = false;
  for (std::size_t pass = 2; pass <= 10; ++pass) advance_when_waiting(3s);
  EXPECT_TRUE(log.wait_for(std::string(kChannelConfigChanged)));
  EXPECT_EQ(exec_.pull_count(), pulls + 10);
  advance_when_waiting(5s);
  ASSERT_TRUE(diag_.wait_for_events(1));
  EXPECT_EQ(log.count(std::string(kSyncBecameUnready)), 1u);
  advance_when_waiting(5s);
  advance_when_waiting(5s);
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(log.count(std::string(kSyncBecameUnready)), 1u);
  EXPECT_EQ(codes(), std::vector<std::string>{std::string(kSyncUnreachableCode)});
  const auto event = diag_.events()[0];
  EXPECT_EQ(event.level, "warning");
  EXPECT_EQ(event.step, kSyncDiagStep);
  EXPECT_EQ(event.message, kSyncUnreachableMessage);
  EXPECT_FALSE(event.device_id || event.job_id || event.printer);
  EXPECT_EQ(sync.wait_for(0s), std::future_status::timeout);
}

TEST_F(CloudSync, FailingLedgerBacksOffToThreeHundredSecondsThenRecovers) {
  // The session is refused at once, so each degraded channel polls under its deadline.
  realtime_.set_join_reply(testing::FakeRealtime::JoinReply::Error);
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/lumaroks?id=eq.hub-1",
                .status = 503,
                .body = "down",
                .times = 7});
  // A poll that never comes due: the deadline and the 5 s pause are the only steps of time.
  timings_.poll_interval = 1h;
  testing::LogCapture log("cloud");
  // Steps past the pause that follows a channel's end until `line` has been logged `n` times;
  // a step taken while the dropped channel's poll is still leaving moves nothing that is due.
  auto next_cycle = [&](const std::string& line, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (log.count(line) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (clock_.sleepers() == 1) clock_.advance(5s);
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  auto sync = supervise();
  const std::uint64_t backoffs[] = {10, 20, 40, 80, 160, 300, 300};
  std::size_t failed = 0;
  for (const std::uint64_t seconds : backoffs) {
    SCOPED_TRACE(seconds);
    ++failed;
    ASSERT_TRUE(next_cycle(failed_prefix(), failed)) << log.text();
    EXPECT_THAT(log.lines_with(failed_prefix()).back(), HasSubstr(failed_tail(seconds)));
    ASSERT_TRUE(eventually([&] { return log.count(polling_tail()) == failed; }));
    clock_.wait_for_sleepers(2);  // the deadline and the poll
    clock_.advance(std::chrono::seconds(seconds) - 1s);
    clock_.wait_for_sleepers(2);
    clock_.advance(1s);
  }
  ASSERT_TRUE(next_cycle(std::string(kSyncRecovered), 1)) << log.text();
  EXPECT_EQ(log.count(std::string(kSyncDegraded)), 1u);
  EXPECT_EQ(log.count(failed_prefix()), 7u);
  EXPECT_EQ(codes(), std::vector<std::string>{std::string(kSyncDegradedCode)});
  EXPECT_EQ(diag_.events()[0].message, kSyncDegradedMessage);
  // The degraded line before the first error line, the recovery after the last.
  const auto lines = log.lines();
  auto at = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at(std::string(kSyncDegraded)), at(failed_prefix()));
  EXPECT_LT(at(failed_prefix()), at(std::string(kSyncRecovered)));
}

TEST_F(CloudSync, LaunchesEachLoopOncePerFlagsObject) {
  config_.write_blocking()->cloud.enabled = false;
  std::atomic<int> runs[5] = {};
  auto body = [&runs](int i) {
    return [&runs, i]() -> boost::asio::awaitable<void> {
      ++runs[i];
      co_return;
    };
  };
  loops_ = {body(0), body(1), body(2), body(3), body(4)};
  auto first = supervise();
  auto second = supervise();
  clock_.wait_for_sleepers(2);
  ASSERT_TRUE(eventually([&] {
    int all = 0;
    for (auto& r : runs) all += r.load();
    return all == 5;
  }));
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_TRUE(flags_.diag_upload && flags_.ledger_fallback && flags_.recording &&
              flags_.camera_backfill && flags_.vision_sync);
  // An empty body (an area not built yet) still spends its launch.
  CloudLoopFlags other;
  CloudLoops none;
  none.recording = body(2);
  launch_cloud_loops(none, other, runtime_.executor());
  ASSERT_TRUE(eventually([&] { return runs[2].load() == 2; }));
  EXPECT_TRUE(other.diag_upload && other.vision_sync);
}

}  // namespace
}  // namespace hub::cloud::test
