// The job channel on a manual clock against the fake cloud: the polling fallback's schedule,
// what ends it, and the deadline cutting a sleep but never a job in hand.
#include "core/cloud/job_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cloud/realtime_protocol.hpp"
#include "core/cloud/sync_texts.hpp"
#include "core/cloud/test/job_intake_fixture.hpp"
#include "testing/log_capture.hpp"

namespace hub::cloud::test {
namespace {

// Runs the job channel as a future against a fake cloud, a fake Realtime service and a fake
// executor, with time moved by hand. A test waits for a pull or for the expected number of
// sleepers, and only then advances the clock; a sleep begun after the advance would count from the
// later time and the step would be lost. Sleeper counts therefore also tell which waits are open:
// the deadline, the pause between passes, a job or a session's limit. The configuration, the
// executor's records and the fakes are shared with the running channel, so the tests check them at
// points where it is asleep or ended.
class JobChannel : public JobIntakeFixture {
 protected:
  // Tests that need a live or hanging session set another join reply before they start the
  // channel.
  JobChannel() {
    // The session ends at once, so the channel goes straight to polling.
    realtime_.set_join_reply(testing::FakeRealtime::JoinReply::Error);
  }
  // The cycle's context, taken while the binding was whole.
  CloudContext context() const { return context_; }
  // Enters the fallback directly, with no session before it and no deadline, so the pause between
  // passes is the one sleeper to expect.
  std::future<void> polling(std::string hub_row_id = "hub-1") {
    return start(run_polling_fallback(env(), mapping_, client(), context(), std::move(hub_row_id)));
  }
  // Lets the polling run up to pass `pass`; the pass before it must be asleep or ended.
  void run_to_pass(std::size_t pass) {
    while (exec_.pull_count() < pass) {
      // Read before the clock moves; read afterwards, it could already include the new pull, and
      // the wait below would look for one more.
      const std::size_t before = exec_.pull_count();
      advance_when_waiting(3s);
      ASSERT_TRUE(eventually([&] { return exec_.pull_count() > before; }));
    }
  }
  // The limit is real time, not the manual clock, so a channel that hangs fails the test instead
  // of blocking it.
  template <typename T>
  static bool done(std::future<T>& f, std::chrono::milliseconds limit = testing::kHangLimit) {
    return f.wait_for(limit) == std::future_status::ready;
  }
  // One device, so a pull made with this mapping is recorded as 1 in `exec_.pulls`.
  const DeviceMapping mapping_ = {{"dev-1", "Label"}};
  // A snapshot of the starting configuration. Later writes to `config_` do not reach it, which
  // lets a test change the binding under a running channel.
  const CloudContext context_ = *cloud_context_of(*config_.read_blocking());
};

// The heartbeat and the configuration check come with each tenth pass. Passes 10 and 20 find
// nothing changed and go on; pass 30 finds the cloud disabled and ends the channel.
TEST_F(JobChannel, PollsAtOnceAfterTheSessionAndBeatsAtPassTen) {
  testing::LogCapture log("cloud");
  auto channel = start(run_job_channel(env(), mapping_, client(), context(), "hub-1"));
  EXPECT_TRUE(log.wait_for(fmt::format(fmt::runtime(kChannelToPolling), kRealtimeJoinRefused)));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 1; }));
  EXPECT_EQ(exec_.pulls[0], 1u);

  run_to_pass(9);
  // Once the channel sleeps, pass 9 is over, so the empty request lists below cannot just be
  // early.
  clock_.wait_for_sleepers(1);
  EXPECT_TRUE(requests_to("/rest/v1/lumaroks").empty());
  EXPECT_TRUE(requests_to("/rest/v1/devices").empty());

  run_to_pass(10);
  clock_.wait_for_sleepers(1);
  const auto beats = requests_to("/rest/v1/lumaroks");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].method, "PATCH");
  EXPECT_EQ(beats[0].target, "/rest/v1/lumaroks?id=eq.hub-1");
  EXPECT_TRUE(json::parse(beats[0].body).contains("last_heartbeat_at"));
  EXPECT_EQ(requests_to("/rest/v1/devices").size(), 1u);
  EXPECT_EQ(log.count(std::string(kChannelConfigChanged)), 0u);
  EXPECT_EQ(channel.wait_for(0s), std::future_status::timeout);

  run_to_pass(20);
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(requests_to("/rest/v1/lumaroks").size(), 2u);
  // Only one session: the channel never goes back to Realtime.
  EXPECT_EQ(realtime_.targets().size(), 1u);
  // Written after pass 20, so passes 21 to 29 still pull and the change is noticed at pass 30.
  // That pass's pull is still made, hence the count of 30.
  config_.write_blocking()->cloud.enabled = false;
  run_to_pass(30);
  ASSERT_TRUE(done(channel));
  EXPECT_EQ(exec_.pull_count(), 30u);
  EXPECT_EQ(log.count(std::string(kChannelConfigChanged)), 1u);
}

TEST_F(JobChannel, AConfigurationChangeEndsThePollingAtTheNextTenthPass) {
  struct Row {
    const char* name;
    std::function<void(base::HubConfig&)> change;
    // The id the channel was started with, held against the configured one. The last row leaves
    // the configuration alone and starts with an empty id, which also ends the polling.
    std::string channel_row_id;
  };
  const Row rows[] = {
      {"row id removed", [](base::HubConfig& c) { c.cloud.hub_row_id.reset(); }, "hub-1"},
      {"row id changed", [](base::HubConfig& c) { c.cloud.hub_row_id = "hub-2"; }, "hub-1"},
      {"cloud disabled", [](base::HubConfig& c) { c.cloud.enabled = false; }, "hub-1"},
      {"channel without a row id", [](base::HubConfig&) {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A full copy, put back at the end of the loop so that one row's change does not carry over
    // into the next.
    base::HubConfig before = *config_.read_blocking();
    r.change(*config_.write_blocking());
    // Pass numbers are read from the pull count, so it must start at zero for each row.
    exec_.pulls.clear();
    testing::LogCapture log("cloud");
    auto channel = polling(r.channel_row_id);
    ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 1; }));
    run_to_pass(10);
    ASSERT_TRUE(done(channel));
    EXPECT_EQ(exec_.pull_count(), 10u);
    EXPECT_EQ(clock_.sleepers(), 0u);
    EXPECT_EQ(log.count(std::string(kChannelConfigChanged)), 1u);
    *config_.write_blocking() = before;
  }
}

TEST_F(JobChannel, ADeadlineInTheSleepEndsTheChannelWithNothingMoreSent) {
  // The deadline at 2 s falls inside the first 3 s pause, so the channel has to be woken early.
  auto channel = start(run_job_channel_with_deadline(clock_.now() + 2s, env(), mapping_, client(),
                                                     context(), "hub-1"));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 1; }));
  clock_.wait_for_sleepers(2);  // the deadline and the 3 s sleep
  // Taken while both waits are open, when no request is in progress.
  const std::size_t requests = fake_.requests().size();
  clock_.advance(2s);
  ASSERT_TRUE(done(channel));
  EXPECT_EQ(channel.get(), ChannelEnd::Elapsed);
  EXPECT_EQ(clock_.sleepers(), 0u);
  // Moves well past the end of the cut sleep, then gives real time for any leftover work to show
  // itself as a request or a pull.
  clock_.advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake_.requests().size(), requests);
  EXPECT_EQ(exec_.pull_count(), 1u);
}

TEST_F(JobChannel, ADeadlineDuringTheHeartbeatDropsItAndSendsNothingMore) {
  fake_.script({.method = "PATCH", .target_prefix = "/rest/v1/lumaroks", .delay = 3s});
  // Nine pauses of 3 s bring pass 10 to 27 s, so a deadline at 28 s strikes 1 s into the
  // heartbeat.
  auto channel = start(run_job_channel_with_deadline(clock_.now() + 28s, env(), mapping_, client(),
                                                     context(), "hub-1"));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 1; }));
  for (std::size_t pass = 2; pass <= 10; ++pass) {
    clock_.wait_for_sleepers(2);
    clock_.advance(3s);
  }
  ASSERT_TRUE(fake_.wait_for_requests(1));
  clock_.wait_for_sleepers(1);  // the deadline alone: the heartbeat is in flight
  const auto dropped = std::chrono::steady_clock::now();
  clock_.advance(1s);
  ASSERT_TRUE(done(channel));
  // The fake holds its answer for 3 s of real time; ending in under 2 s shows that the channel did
  // not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
  EXPECT_EQ(channel.get(), ChannelEnd::Elapsed);
  // Outlasts the delayed answer, to show that its arrival sets off no further request.
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(requests_to("/rest/v1/devices").empty());
  // The heartbeat goes out before the pull of its pass, so the tenth pull was not reached.
  EXPECT_EQ(exec_.pull_count(), 9u);
}

// Both jobs come from the same pull. The first runs from 0 to 10 s and the deadline passes at 4 s,
// so the 6 s advance finishes it; the second must stay unstarted although it is already in hand.
TEST_F(JobChannel, ADeadlineDuringAJobWaitsForItsEndAndStartsNoOther) {
  exec_.job_time = 10s;
  exec_.queued = {{{"id", "job-1"}, {"device_id", "dev-1"}},
                  {{"id", "job-2"}, {"device_id", "dev-1"}}};
  auto channel = start(run_job_channel_with_deadline(clock_.now() + 4s, env(), mapping_, client(),
                                                     context(), "hub-1"));
  ASSERT_TRUE(eventually([&] { return exec_.started_ids().size() == 1; }));
  clock_.wait_for_sleepers(2);  // the deadline and the job
  clock_.advance(4s);
  // The deadline has passed; the job in hand goes on to its write-back.
  EXPECT_EQ(channel.wait_for(50ms), std::future_status::timeout);
  // The deadline's sleeper is gone and the job's remains, so the job was not cancelled.
  clock_.wait_for_sleepers(1);
  EXPECT_TRUE(exec_.finished_ids().empty());
  clock_.advance(6s);
  ASSERT_TRUE(done(channel));
  EXPECT_EQ(channel.get(), ChannelEnd::Elapsed);
  EXPECT_EQ(exec_.finished_ids(), std::vector<std::string>{"job-1"});
  EXPECT_EQ(exec_.started_ids(), std::vector<std::string>{"job-1"});
  EXPECT_EQ(exec_.pull_count(), 1u);
}

TEST_F(JobChannel, ThePollingResyncsTheLedgerAtPassOneHundred) {
  // Two printers are configured, but the channel starts with the one-device mapping; the growth
  // from 1 to 2 is what shows the re-sync took effect.
  config_.write_blocking()->printers = {network_printer("Label", "10.0.0.6:9100"),
                                        network_printer("Office", "10.0.0.5:9100")};
  // Counts GETs alone, so that writes to the same address are not taken for a re-sync.
  auto fetches = [&] {
    std::size_t n = 0;
    for (auto& r : requests_to("/rest/v1/devices?hub_id=eq.")) n += r.method == "GET";
    return n;
  };
  auto channel = polling();
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 1; }));
  // Nine heartbeats have gone by at this point, and none of them may fetch the ledger.
  run_to_pass(99);
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(fetches(), 0u);
  run_to_pass(100);
  // The re-sync created the hub row anew (the fake has none), so the same pass's configuration
  // check sees another row id and ends the channel.
  ASSERT_TRUE(done(channel));
  EXPECT_EQ(fetches(), 1u);
  // The 100th pull already has the re-synced mapping: both configured printers.
  EXPECT_EQ(exec_.pulls[98], 1u);
  EXPECT_EQ(exec_.pulls[99], 2u);
}

// A job notified over Realtime when the deadline strikes goes on to its write-back; no other
// job starts after it.
TEST_F(JobChannel, ADeadlineDuringARealtimeJobWaitsForItsEnd) {
  // Replaces the refusal set in the constructor, so this channel stays in its session instead of
  // polling.
  realtime_.set_join_reply(testing::FakeRealtime::JoinReply::Ok);
  exec_.job_time = 10s;
  auto channel = start(run_job_channel_with_deadline(clock_.now() + 4s, env(), mapping_, client(),
                                                     context(), "hub-1"));
  ASSERT_TRUE(realtime_.wait_for_texts(2));
  // Both pulls are done before the notifications are sent, so job-1 can only come from Realtime.
  // The count is still 2 at the end, which shows that no pull followed the deadline.
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 2; }));
  clock_.wait_for_sleepers(2);  // the deadline and the session's wait
  realtime_.notify_insert({{"id", "job-1"}, {"device_id", "dev-1"}});
  realtime_.notify_insert({{"id", "job-2"}, {"device_id", "dev-1"}});
  ASSERT_TRUE(eventually([&] { return exec_.started_ids().size() == 1; }));
  clock_.wait_for_sleepers(2);  // the deadline and the job
  clock_.advance(4s);
  EXPECT_EQ(channel.wait_for(50ms), std::future_status::timeout);
  clock_.wait_for_sleepers(1);
  EXPECT_TRUE(exec_.finished_ids().empty());
  clock_.advance(6s);
  ASSERT_TRUE(done(channel));
  EXPECT_EQ(channel.get(), ChannelEnd::Elapsed);
  EXPECT_EQ(exec_.finished_ids(), std::vector<std::string>{"job-1"});
  EXPECT_EQ(exec_.started_ids(), std::vector<std::string>{"job-1"});
  EXPECT_EQ(exec_.pull_count(), 2u);
}

TEST_F(JobChannel, ADeadlineWhileRealtimeConnectsOrJoinsEndsTheChannel) {
  struct Row {
    const char* name;
    bool answer_handshake;
    testing::FakeRealtime::JoinReply join;
  };
  const Row rows[] = {
      {"handshake unanswered", false, testing::FakeRealtime::JoinReply::Ok},
      {"join unanswered", true, testing::FakeRealtime::JoinReply::None},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    realtime_.set_answer_handshake(r.answer_handshake);
    realtime_.set_join_reply(r.join);
    // The fake keeps the sessions of earlier rows, so the wait below is for one more than this.
    const std::size_t sessions = realtime_.targets().size();
    testing::LogCapture log("cloud");
    auto channel = start(run_job_channel_with_deadline(clock_.now() + 5s, env(), mapping_, client(),
                                                       context(), "hub-1"));
    ASSERT_TRUE(realtime_.wait_for_sessions(sessions + 1));
    // With the handshake answered, the deadline must fall in the wait for the join's reply, so the
    // test first waits until the channel has sent a text.
    if (r.answer_handshake) {
      ASSERT_TRUE(eventually([&] { return !realtime_.texts().empty(); }));
    }
    clock_.wait_for_sleepers(2);  // the deadline and the session's own limit
    clock_.advance(5s);
    ASSERT_TRUE(done(channel));
    EXPECT_EQ(channel.get(), ChannelEnd::Elapsed);
    EXPECT_EQ(clock_.sleepers(), 0u);
    // No pull and no log line about polling: a deadline during the session ends the channel
    // without falling back.
    EXPECT_EQ(exec_.pull_count(), 0u);
    EXPECT_EQ(log.count("轮询"), 0u) << log.text();
  }
}

TEST_F(JobChannel, WithoutADeadlineHitTheChannelFinishes) {
  // Differs from the "hub-1" the channel is given, so the check at pass 10 ends it after 27 s,
  // long before the 1 h deadline. The result must then be `Finished`, not `Elapsed`.
  config_.write_blocking()->cloud.hub_row_id = "hub-2";
  auto channel = start(run_job_channel_with_deadline(clock_.now() + 1h, env(), mapping_, client(),
                                                     context(), "hub-1"));
  ASSERT_TRUE(eventually([&] { return exec_.pull_count() == 1; }));
  for (int pass = 2; pass <= 10; ++pass) {
    // Both the deadline and the pause must be waiting before each step, or the 3 s could pass
    // before the pause begins.
    clock_.wait_for_sleepers(2);
    clock_.advance(3s);
  }
  ASSERT_TRUE(done(channel));
  EXPECT_EQ(channel.get(), ChannelEnd::Finished);
}

}  // namespace
}  // namespace hub::cloud::test
