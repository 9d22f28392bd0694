// The cloud sync supervisor driven through every wrong reply shape: each reader of the ledger
// sync and the polling channel's print-job pull answers once in each shape, and the supervisor
// sends that reader's request again in a later pass, with no pass and no task ended by an
// exception; and the Realtime session's own pull and ledger re-sync, each shape costing one tick.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "core/cloud/cloud_sync.hpp"
#include "core/cloud/print_job.hpp"
#include "core/cloud/realtime_protocol.hpp"
#include "core/cloud/realtime_session.hpp"
#include "core/cloud/sync_texts.hpp"
#include "core/cloud/test/job_intake_fixture.hpp"
#include "testing/diag_sink_fake.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"

namespace hub::cloud::test {
namespace {

struct Reader {
  const char* name;
  const char* method;
  const char* prefix;
  bool printer_row;  // the printer already has its devices row (PATCH), else POST
  bool no_hub_row;   // the hub has no row id yet: the ledger creates one (POST)
};

void PrintTo(const Reader& r, std::ostream* os) { *os << r.name; }

class CloudSyncShapes : public JobIntakeFixture, public ::testing::WithParamInterface<Reader> {
 protected:
  CloudSyncShapes() {
    realtime_.set_join_reply(testing::FakeRealtime::JoinReply::Error);
    config_.write_blocking()->printers = {network_printer("Label", "127.0.0.1:9")};
    fake_.put_rows("lumaroks", json::array({{{"id", "hub-1"}, {"organization_id", "org-1"}}}));
    if (GetParam().printer_row) {
      fake_.put_rows("devices", json::array({{{"id", "d-1"},
                                              {"name", "Label"},
                                              {"device_type", "printer"},
                                              {"hub_id", "hub-1"}}}));
    }
  }

  // The real pull; the jobs it hands on are only counted.
  JobChannelEnv channel_env() {
    JobIntake jobs;
    jobs.execute = [this](CloudClient, DeviceMapping, json) -> boost::asio::awaitable<void> {
      ++executed_;
      co_return;
    };
    jobs.pull = [](CloudClient c, DeviceMapping m, PrintJobRunner run) {
      return pull_queued_print_jobs(std::move(c), std::move(m), std::move(run));
    };
    return JobChannelEnv{ledger_env(), std::move(jobs), timings_};
  }
  std::size_t sent(const Reader& r) {
    std::size_t n = 0;
    for (const auto& q : fake_.requests()) {
      n += q.method == r.method && q.target.starts_with(r.prefix);
    }
    return n;
  }
  // Moves the clock on in steps while the supervisor sleeps, until `done` holds.
  template <typename F>
  bool drive_until(F done) {
    return eventually([&] {
      if (done()) return true;
      if (clock_.sleepers() > 0) clock_.advance(1s);
      return false;
    });
  }

  testing::RecordingDiagSink diag_;
  CloudLoopFlags flags_;
  std::atomic<int> executed_{0};
};

TEST_P(CloudSyncShapes, EveryWrongShapeCostsOnePassAtMost) {
  const Reader reader = GetParam();
  if (reader.no_hub_row) config_.write_blocking()->cloud.hub_row_id.reset();
  testing::TaskFailures failures;
  testing::LogCapture log("cloud");
  std::optional<std::future<void>> sync;
  for (const testing::ReplyShape& shape : testing::wrong_reply_shapes()) {
    SCOPED_TRACE(shape.name);
    // The shape, then a plain failure for the request of the next pass, so that no pass
    // changes what the one after it sends.
    fake_.script({.method = reader.method,
                  .target_prefix = reader.prefix,
                  .body = shape.body,
                  .headers = shape.headers});
    fake_.script(
        {.method = reader.method, .target_prefix = reader.prefix, .status = 503, .body = "down"});
    fake_.clear_requests();
    if (!sync) {
      sync = start(run_cloud_sync(CloudSyncEnv{channel_env(), diag_, CloudLoops{}, &flags_}));
    }
    ASSERT_TRUE(drive_until([&] { return sent(reader) >= 1; })) << "the reader was not reached";
    ASSERT_TRUE(drive_until([&] { return sent(reader) >= 2; })) << "no pass after the shape";
    EXPECT_EQ(log.count("本轮异常结束"), 0u) << log.text();
  }
  EXPECT_EQ(sync->wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(failures.seen().empty());
  runtime_.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Readers, CloudSyncShapes,
    ::testing::Values(Reader{"hub_row_update", "PATCH", "/rest/v1/lumaroks?id=eq.", true, false},
                      Reader{"hub_row_create", "POST", "/rest/v1/lumaroks", true, true},
                      Reader{"device_fetch", "GET", "/rest/v1/devices?hub_id=eq.", true, false},
                      Reader{"device_update", "PATCH", "/rest/v1/devices?id=eq.", true, false},
                      Reader{"device_create", "POST", "/rest/v1/devices", false, false},
                      Reader{"print_job_page", "GET", "/rest/v1/print_jobs?organization_id=", true,
                             false}),
    [](const ::testing::TestParamInfo<Reader>& p) { return std::string(p.param.name); });

class RealtimeSessionShapes : public JobIntakeFixture {};

// The session's own REST calls, the print-job pull and the ledger re-sync after an edit, each
// answered once in every wrong shape: the session goes on, and the next safety tick pulls and
// re-syncs again; no task ends by an exception.
TEST_F(RealtimeSessionShapes, EveryWrongShapeOfItsRestCallsCostsOneTick) {
  testing::TaskFailures failures;
  testing::LogCapture log("cloud");
  JobIntake jobs;
  jobs.execute = [](CloudClient, DeviceMapping, json) -> boost::asio::awaitable<void> {
    co_return;
  };
  jobs.pull = [](CloudClient c, DeviceMapping m, PrintJobRunner run) {
    return pull_queued_print_jobs(std::move(c), std::move(m), std::move(run));
  };
  auto session = start(run_realtime_jobs(JobChannelEnv{ledger_env(), std::move(jobs), timings_},
                                         client(), DeviceMapping{{"dev-1", "Label"}}, "hub-1"));
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  constexpr std::string_view kPull = "/rest/v1/print_jobs?organization_id=";
  constexpr std::string_view kDevices = "/rest/v1/devices?hub_id=eq.";
  ASSERT_TRUE(eventually([&] { return requests_to(kPull).size() == 2; }));
  int n = 0;
  for (const testing::ReplyShape& shape : testing::wrong_reply_shapes()) {
    SCOPED_TRACE(shape.name);
    for (std::string_view prefix : {kPull, kDevices}) {
      fake_.script({.method = "GET",
                    .target_prefix = std::string(prefix),
                    .body = shape.body,
                    .headers = shape.headers});
    }
    config_.write_blocking()->printers.push_back(
        network_printer("P" + std::to_string(++n), "10.0.0.5:9100"));
    const std::size_t pulls = requests_to(kPull).size();
    const std::size_t fetches = requests_to(kDevices).size();
    const std::size_t resyncs = log.count(kSessionResynced);
    advance_when_waiting(60s);
    ASSERT_TRUE(eventually([&] { return requests_to(kDevices).size() > fetches; }));
    ASSERT_TRUE(eventually([&] { return requests_to(kPull).size() > pulls; }));
    // The tick after the shape pulls and re-syncs for real.
    advance_when_waiting(60s);
    ASSERT_TRUE(eventually([&] { return requests_to(kPull).size() > pulls + 1; }));
    ASSERT_TRUE(log.wait_for(kSessionResynced, resyncs + 1)) << log.text();
    EXPECT_EQ(session.wait_for(0s), std::future_status::timeout);
  }
  EXPECT_EQ(log.count("本轮异常结束"), 0u) << log.text();
  realtime_.send_close();
  ASSERT_EQ(session.wait_for(testing::kHangLimit), std::future_status::ready);
  // A heartbeat due as the close arrives may be the first to meet the closed connection.
  EXPECT_THAT(session.get(), ::testing::AnyOf(kRealtimeClosed, kRealtimeHeartbeatFailed));
  EXPECT_TRUE(failures.seen().empty());
}

}  // namespace
}  // namespace hub::cloud::test
