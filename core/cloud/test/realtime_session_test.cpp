// The Realtime session against the fake cloud's Phoenix peer over TLS, on a manual clock: the
// frames as bytes, the heartbeat actions, the job intake and every way the session ends.
#include "core/cloud/realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/cloud/realtime_protocol.hpp"
#include "core/cloud/sync_texts.hpp"
#include "core/cloud/test/job_intake_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/socket_util.hpp"
#include "testing/task_failures.hpp"

namespace hub::cloud::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RealtimeSession : public JobIntakeFixture {
 protected:
  std::future<std::string> run(DeviceMapping mapping, std::string hub_row_id = "hub 1&x") {
    return start(run_realtime_jobs(env(), client(), std::move(mapping), std::move(hub_row_id)));
  }
  std::string result(std::future<std::string>& f) {
    EXPECT_EQ(f.wait_for(testing::kHangLimit), std::future_status::ready);
    return f.get();
  }
  const DeviceMapping mapping_ = {{"dev-1", "Label"}};
};

TEST_F(RealtimeSession, JoinsBeatsAndTakesNotifiedJobs) {
  testing::LogCapture log("cloud");
  auto session = run(mapping_);
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  const auto texts = realtime_.texts();
  EXPECT_EQ(texts[0], realtime_join_frame("org-1"));
  EXPECT_EQ(texts[1], R"({"event":"heartbeat","payload":{},"ref":"3","topic":"phoenix"})");
  EXPECT_TRUE(log.wait_for(std::string(kRealtimeSubscribed)));
  // The first pull, then the safety tick's pull, both at once.
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  ASSERT_TRUE(eventually([&] { return requests_to("/rest/v1/lumaroks").size() == 1; }));
  EXPECT_EQ(requests_to("/rest/v1/lumaroks")[0].target, "/rest/v1/lumaroks?id=eq.hub%201%26x");
  EXPECT_EQ(requests_to("/rest/v1/lumaroks")[0].method, "PATCH");

  // 25 s on: reference 4 stamps the devices; 6 does both, the hub row first.
  advance_when_waiting(25s);
  ASSERT_TRUE(realtime_.wait_for_texts(3));
  ASSERT_TRUE(eventually([&] { return requests_to("/rest/v1/devices").size() == 1; }));
  advance_when_waiting(25s);
  advance_when_waiting(25s);
  ASSERT_TRUE(realtime_.wait_for_texts(5));
  ASSERT_TRUE(eventually([&] { return requests_to("/rest/v1/devices").size() == 2; }));
  EXPECT_EQ(realtime_.texts()[4], realtime_heartbeat_frame(6));
  std::vector<std::string> order;
  for (auto& r : requests_to("/rest/v1/")) order.push_back(r.path());
  EXPECT_EQ(order, (std::vector<std::string>{"/rest/v1/lumaroks", "/rest/v1/devices",
                                             "/rest/v1/lumaroks", "/rest/v1/devices"}));

  // A mapped row runs; an unmapped one, or one without a text device, is dropped.
  realtime_.notify_insert({{"id", "job-x"}, {"device_id", "other"}});
  realtime_.notify_insert({{"id", "job-n"}, {"device_id", 7}});
  realtime_.notify_insert({{"id", "job-1"}, {"device_id", "dev-1"}});
  ASSERT_TRUE(eventually([&] { return exec_.finished_ids().size() == 1; }));
  EXPECT_EQ(exec_.started_ids(), std::vector<std::string>{"job-1"});

  // Ignored frames end nothing; the close ends the session.
  realtime_.send_binary("\x01\x02");
  realtime_.send_ping();
  realtime_.send_text("not json");
  realtime_.send_text(R"({"event":"phx_error","payload":{}})");
  realtime_.send_close();
  EXPECT_EQ(result(session), kRealtimeClosed);
  EXPECT_THAT(log.text(), Not(HasSubstr(std::string(kKey))));
  EXPECT_THAT(realtime_.targets()[0], HasSubstr(std::string("apikey=") + std::string(kKey)));
}

// Frames of every wrong shape, and notifications whose payload is of the wrong shape, end
// nothing: the session takes the next notification, and no task ends by an exception.
TEST_F(RealtimeSession, FramesOfTheWrongShapeAreDroppedAndTheNextJobRuns) {
  testing::TaskFailures failures;
  testing::LogCapture log("cloud");
  auto session = run(mapping_);
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  std::vector<std::string> frames;
  for (const testing::ReplyShape& shape : testing::wrong_reply_shapes())
    frames.push_back(shape.body);
  for (const char* payload :
       {"null", "[]", "\"x\"", R"({"data":null})", R"({"data":{"record":null}})",
        R"({"data":{"record":[1]}})", R"({"data":{"record":"job"}})",
        R"({"data":{"record":{"id":"j","device_id":18446744073709551616}}})",
        R"({"data":{"record":{"id":"j","device_id":["dev-1"]}}})"}) {
    frames.push_back(std::string(R"({"event":"postgres_changes","topic":"realtime:print_jobs",)") +
                     R"("payload":)" + payload + "}");
  }
  int n = 0;
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame.substr(0, 80));
    realtime_.send_text(frame);
    const std::string id = "job-" + std::to_string(++n);
    realtime_.notify_insert({{"id", id}, {"device_id", "dev-1"}});
    ASSERT_TRUE(eventually([&] { return exec_.finished_ids().size() == std::size_t(n); }));
    EXPECT_EQ(exec_.finished_ids().back(), id);
  }
  EXPECT_EQ(session.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(log.count("本轮异常结束"), 0u) << log.text();
  realtime_.send_close();
  EXPECT_EQ(result(session), kRealtimeClosed);
  EXPECT_TRUE(failures.seen().empty());
}

// While the session waits, its reader passes over what the intake would drop. Frames only a
// full read can judge (an escaped name, a repeated one) are still judged by it, in order among
// the rest, and a tick that comes due while such frames stream in still goes out.
TEST_F(RealtimeSession, FramesPassedOverWhileWaitingLeaveJobsAndTicksAlone) {
  auto session = run(mapping_);
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  clock_.wait_for_sleepers(1);
  auto dropped = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) {
      out.push_back(realtime_heartbeat_frame(9));
      out.push_back(testing::FakeRealtime::notification_frame(
          {{"id", fmt::format("x-{}", i)}, {"device_id", "other"}}));
    }
    return out;
  };
  std::vector<std::string> frames = dropped();
  frames.push_back(R"({"ev\u0065nt":"postgres_changes","payload":{"data":{"record":)"
                   R"({"id":"job-escaped","device_id":"dev-\u0031"}}}})");
  for (std::string& f : dropped()) frames.push_back(std::move(f));
  frames.push_back(R"({"event":"phx_reply","payload":{"data":{"record":{"id":"job-repeated",)"
                   R"("device_id":"dev-1"}}},"event":"postgres_changes"})");
  frames.push_back(R"({"event":"postgres_changes","payload":{"data":{"record":{"id":"job-not",)"
                   R"("device_id":"dev-1"}}},"event":"phx_reply"})");
  frames.push_back(
      testing::FakeRealtime::notification_frame({{"id", "job-plain"}, {"device_id", "dev-1"}}));
  realtime_.send_texts_at_once(frames);
  ASSERT_TRUE(eventually([&] { return exec_.finished_ids().size() == 3; }));
  EXPECT_EQ(exec_.started_ids(),
            (std::vector<std::string>{"job-escaped", "job-repeated", "job-plain"}));

  realtime_.send_texts_at_once(dropped());
  advance_when_waiting(25s);
  ASSERT_TRUE(realtime_.wait_for_texts(3));
  EXPECT_EQ(realtime_.texts()[2], realtime_heartbeat_frame(4));
  // Back to waiting: a send the peer has seen may still be completing, and ending the
  // connection under it fails the send.
  clock_.wait_for_sleepers(1);
  realtime_.send_close();
  EXPECT_EQ(result(session), kRealtimeClosed);
  EXPECT_EQ(exec_.started_ids().size(), 3u);
}

TEST_F(RealtimeSession, MissedHeartbeatsGoOutBackToBackAfterALongJob) {
  exec_.job_time = 60s;
  auto session = run(mapping_);
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  clock_.wait_for_sleepers(1);
  realtime_.notify_insert({{"id", "job-1"}, {"device_id", "dev-1"}});
  // The job's own sleep joins the session's wait.
  ASSERT_TRUE(eventually([&] { return exec_.started_ids().size() == 1; }));
  clock_.wait_for_sleepers(1);
  clock_.advance(60s);
  // Due at 25 s and 50 s: both sent at once, each with its own reference.
  ASSERT_TRUE(realtime_.wait_for_texts(4));
  const auto texts = realtime_.texts();
  EXPECT_EQ(texts[2], realtime_heartbeat_frame(4));
  EXPECT_EQ(texts[3], realtime_heartbeat_frame(5));
  clock_.wait_for_sleepers(1);  // the second send completed
  realtime_.drop();
  EXPECT_THAT(result(session), ::testing::StartsWith(std::string(kRealtimeReadFailed)));
}

// After a printer or a scale is edited, the next safety tick re-syncs the ledger, and the new
// mapping serves the notifications that follow.
TEST_F(RealtimeSession, AnEditedPrinterOrScaleResyncsTheLedgerWithinTheSession) {
  auto session = run(mapping_);
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  struct Row {
    const char* name;
    std::function<void(base::HubConfig&)> edit;
  };
  const Row rows[] = {
      {"printer added",
       [](base::HubConfig& c) {
         c.printers.push_back(network_printer("Office", "10.0.0.5:9100"));
       }},
      {"scale added",
       [](base::HubConfig& c) {
         base::ScaleEntry sc;
         sc.device_id = "scale-ser:/dev/ttyS0";
         sc.name = "Bench";
         sc.port = "/dev/ttyS0";
         c.scales.push_back(sc);
       }},
  };
  std::size_t resyncs = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::LogCapture log("cloud");
    r.edit(*config_.write_blocking());
    advance_when_waiting(60s);
    ASSERT_TRUE(log.wait_for(std::string(kSessionResynced)));
    ++resyncs;
  }
  EXPECT_EQ(requests_to("/rest/v1/devices?hub_id=eq.").size() >= resyncs, true);
  std::string office;
  for (const json& row : fake_.rows("devices")) {
    if (row.value("name", "") == "Office") office = row.value("id", "");
  }
  ASSERT_FALSE(office.empty());
  bool scale_row = false;
  for (const json& row : fake_.rows("devices")) scale_row |= row.value("name", "") == "Bench";
  EXPECT_TRUE(scale_row);
  // The old mapping's device is no longer the session's; the new row's is.
  realtime_.notify_insert({{"id", "job-old"}, {"device_id", "dev-1"}});
  realtime_.notify_insert({{"id", "job-new"}, {"device_id", office}});
  ASSERT_TRUE(eventually([&] { return exec_.finished_ids().size() == 1; }));
  EXPECT_EQ(exec_.started_ids(), std::vector<std::string>{"job-new"});
  realtime_.drop();
  (void)result(session);
}

// The heartbeat's send fails once the peer has reset the connection, also when the reader
// has already seen the reset (the stream then refuses the write as aborted, which is a
// failure and not a cancellation). Which of the failed send or the failed read the session
// meets first is drawn at random, so a few sessions are run until the send is met.
TEST_F(RealtimeSession, AHeartbeatThatCannotBeSentEndsTheSession) {
  exec_.job_time = 30s;
  bool heartbeat_failed = false;
  for (int attempt = 0; attempt < 40 && !heartbeat_failed; ++attempt) {
    const std::size_t texts = realtime_.texts().size();
    const std::size_t pulls = exec_.pull_count();
    const std::size_t jobs = exec_.started_ids().size();
    auto session = run(mapping_);
    ASSERT_TRUE(realtime_.wait_for_texts(texts + 2));
    ASSERT_TRUE(eventually([&] { return exec_.pull_count() == pulls + 2; }));
    clock_.wait_for_sleepers(1);
    realtime_.notify_insert({{"id", fmt::format("job-{}", attempt)}, {"device_id", "dev-1"}});
    ASSERT_TRUE(eventually([&] { return exec_.started_ids().size() == jobs + 1; }));
    clock_.wait_for_sleepers(1);  // the job's own sleep
    realtime_.reset();
    ASSERT_TRUE(realtime_.wait_for_session_end());
    std::this_thread::sleep_for(50ms);  // the reader meets the reset
    clock_.advance(30s);                // the job ends with the 25 s heartbeat due
    const std::string ended = result(session);
    if (ended == kRealtimeHeartbeatFailed) {
      heartbeat_failed = true;
    } else {
      EXPECT_THAT(ended, ::testing::StartsWith(std::string(kRealtimeReadFailed)));
    }
  }
  EXPECT_TRUE(heartbeat_failed);
}

// A peer that resets the connection right after the opening handshake: the join cannot be
// sent. (The reset may also reach the client before the handshake completes, or after the
// join went out; a few connections are made until the join send is the one that fails.)
TEST_F(RealtimeSession, AJoinThatCannotBeSentEndsTheSession) {
  realtime_.set_reset_after_handshake(true);
  bool join_failed = false;
  for (int attempt = 0; attempt < 20 && !join_failed; ++attempt) {
    auto session = run(mapping_);
    const std::string ended = result(session);
    join_failed = ended.starts_with(kRealtimeJoinSendFailed);
  }
  EXPECT_TRUE(join_failed);
  EXPECT_EQ(exec_.pull_count(), 0u);
}

// Frames that arrive while the heartbeat tick comes due: each notified job runs, none is left
// for the safety pull.
TEST_F(RealtimeSession, NotificationsArrivingAsTicksComeDueAreAllTaken) {
  auto session = run(mapping_);
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    clock_.wait_for_sleepers(1);
    realtime_.notify_insert({{"id", fmt::format("job-{}", i)}, {"device_id", "dev-1"}});
    clock_.advance(25s);
    ASSERT_TRUE(eventually([&] {
      return exec_.finished_ids().size() == static_cast<std::size_t>(i + 1);
    })) << "job-"
        << i << " was not taken";
  }
  realtime_.drop();
  (void)result(session);
}

TEST_F(RealtimeSession, EndsWithItsText) {
  struct Row {
    const char* name;
    testing::FakeRealtime::JoinReply join;
    bool answer_handshake;
    bool advance;  // the 15 s limit must pass
    std::string want;
  };
  const Row rows[] = {
      {"refused", testing::FakeRealtime::JoinReply::Error, true, false,
       std::string(kRealtimeJoinRefused)},
      {"no reply", testing::FakeRealtime::JoinReply::None, true, true,
       std::string(kRealtimeJoinTimeout)},
      {"handshake unanswered", testing::FakeRealtime::JoinReply::Ok, false, true,
       std::string(kRealtimeConnectTimeout)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    realtime_.set_join_reply(r.join);
    realtime_.set_answer_handshake(r.answer_handshake);
    const std::size_t before = realtime_.targets().size();
    const std::size_t texts = realtime_.texts().size();
    auto session = run(mapping_);
    ASSERT_TRUE(realtime_.wait_for_sessions(before + 1));
    if (r.answer_handshake) {
      ASSERT_TRUE(realtime_.wait_for_texts(texts + 1));  // the join
    }
    if (r.join == testing::FakeRealtime::JoinReply::None) {
      // Frames before a reply do not extend the limit.
      realtime_.send_text(R"({"event":"presence_state"})");
      realtime_.send_binary("x");
    }
    if (r.advance) advance_when_waiting(15s);
    EXPECT_EQ(result(session), r.want);
  }
  EXPECT_EQ(exec_.pull_count(), 0u);
}

// The connection ends inside a notification's frame: the session ends as a failed read and
// the cut notification runs nothing; the job before it ran once.
TEST_F(RealtimeSession, ADropInsideAFrameEndsTheSessionWithoutTheCutJob) {
  const std::string cut = testing::FakeRealtime::notification_frame(
      {{"id", "job-cut"}, {"device_id", "dev-1"}, {"zpl_content", std::string(200, 'z')}});
  ASSERT_GT(cut.size(), 125u);  // a 16-bit length: the header is 4 bytes
  struct Row {
    const char* name;
    std::size_t bytes;
  };
  const Row rows[] = {{"in the first header byte pair", 1},
                      {"in the extended length", 3},
                      {"in the payload", 4 + cut.size() / 2},
                      {"one byte short", 4 + cut.size() - 1}};
  std::size_t jobs = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t texts = realtime_.texts().size();
    auto session = run(mapping_);
    ASSERT_TRUE(realtime_.wait_for_texts(texts + 2));
    const std::string id = fmt::format("job-{}", ++jobs);
    realtime_.notify_insert({{"id", id}, {"device_id", "dev-1"}});
    ASSERT_TRUE(eventually([&] { return exec_.finished_ids().size() == jobs; }));
    realtime_.drop_inside_frame(cut, r.bytes);
    EXPECT_THAT(result(session), ::testing::StartsWith(std::string(kRealtimeReadFailed)));
    EXPECT_EQ(exec_.started_ids().size(), jobs);
    EXPECT_EQ(exec_.started_ids().back(), id);
  }
}

TEST_F(RealtimeSession, ConnectFailureTextHoldsNoAddressOrKey) {
  const std::uint16_t closed = testing::refused_port();
  auto c = client();
  c.base_url = fmt::format("https://127.0.0.1:{}", closed);
  auto session = start(run_realtime_jobs(env(), c, mapping_, "hub-1"));
  const std::string text = result(session);
  EXPECT_THAT(text, ::testing::StartsWith(std::string(kRealtimeConnectFailed)));
  EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(text, Not(HasSubstr(std::string(kKey))));
}

TEST_F(RealtimeSession, RefusesAPeerOutsideItsTrust) {
  testing::FakeCloud other({.leaf_from_other_ca = true});
  auto c = client();
  c.base_url = other.base_url();
  auto session = start(run_realtime_jobs(env(), c, mapping_, "hub-1"));
  EXPECT_THAT(result(session), HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace hub::cloud::test
