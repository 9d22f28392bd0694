#include "core/vision/camera_sync.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/rt/process.hpp"
#include "core/rt/runtime.hpp"
#include "core/vision/coverage_sync.hpp"
#include "core/vision/test/feed_fixture.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/log_capture.hpp"
#include "testing/reply_shapes.hpp"
#include "testing/task_failures.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeCloud;

// Compared as exact text with the request the sync sends, so a change to its columns, filter,
// order or limit must be repeated here.
constexpr std::string_view kSelect =
    "&status=neq.disabled&select=id,source_type,adapter_code,nvr_host,channel_no,source_ref,"
    "stream_sub,stream_main,status,credential_set,name,warehouse_id,zone_id,station_id,"
    "point_kind,detect_config&order=created_at.asc&limit=1000";

// A supervisor that only waits to be stopped.
asio::awaitable<void> idle_supervisor() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // An hour outlasts any test, so in practice this task ends by being aborted. It does not look at
  // the stop flag; tests read that flag from the launch record instead.
  t.expires_after(std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

// A supervisor that owns a child process for as long as it runs.
asio::awaitable<void> child_supervisor(std::shared_ptr<std::atomic<int>> pid) {
  rt::ProcessOptions o;
  o.argv = {"sleep", "100"};
  auto child = rt::Process::spawn(co_await asio::this_coro::executor, o);
  // When the spawn fails the pid stays 0, and a test waiting for a positive pid fails there
  // instead of going on without a child.
  if (!child) co_return;
  pid->store(child->pid());
  co_await child->wait();
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but has
// not been reaped still exists, so this turns true only after the reaping.
bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// One call of the launch hook. Copies share the stop flag, the task and the pid with the original,
// so a test can keep an old record and watch it change after a restart.
struct Launch {
  IngestSource source;
  RingSettings ring;
  StopFlag stop;
  rt::Task task;
  // 0 means no child has started. The supervisor holds its own reference, so the value stays valid
  // whatever happens to the record.
  std::shared_ptr<std::atomic<int>> pid = std::make_shared<std::atomic<int>>(0);
};

class CameraSync : public ::testing::Test {
 protected:
  // The same config goes into the store and into the ingest state, so both begin with vision
  // enabled and the hub bound to the fake cloud.
  CameraSync() {
    base::HubConfig c = test::bound_config(fake_.base_url());
    c.vision.enabled = true;
    set_config(c);
    ingest_ = new_ingest_state(c);
  }
  ~CameraSync() override {
    std::lock_guard lock(mu_);
    for (Launch& l : launches_) l.task.abort();
  }

  void set_config(const base::HubConfig& c) { *store_.write_blocking() = c; }
  // The guard is held while f runs, so f should work on the config it is given and not go back to
  // store_.
  void edit(const std::function<void(base::HubConfig&)>& f) {
    auto g = store_.write_blocking();
    f(*g);
  }
  // Rows of this hub, oldest first.
  void put_cameras(json rows) {
    // Fills in a status only where the row has none, so a test can still pass "disabled"
    // explicitly. The rows were taken by value; the caller's JSON is unchanged.
    for (json& r : rows) {
      if (!r.contains("status")) r["status"] = "registered";
    }
    test::put_hub_rows(fake_, "vision_cameras", rows);
  }

  // Each call gives a fresh environment over the same store, ingest state and clock. The client
  // trusts only the fake server's CA, and the closure keeps its own copy of the PEM because the
  // local one is gone by the time it runs.
  VisionSyncEnv env() {
    const std::string pem = fake_.ca_pem();
    VisionSyncEnv e{store_, ingest_, runtime_.blocking_pool(), runtime_.executor(), {}, &clock_};
    e.http = [pem] { return platform::http::Client::create_trusting_only(pem); };
    e.launch = [this](IngestSource s, RingSettings r, SharedStatus, StopFlag stop) {
      std::lock_guard lock(mu_);
      // The record is built before the task because child_supervisor needs the record's pid
      // pointer; the task is filled in afterwards.
      Launch l{std::move(s), std::move(r), std::move(stop), {}};
      l.task = with_child_ ? rt::spawn(runtime_.executor(), child_supervisor(l.pid))
                           : rt::spawn(runtime_.executor(), idle_supervisor());
      launches_.push_back(l);
      // The sync gets a handle to the same task that was recorded, so an abort from either side is
      // seen by both.
      return l.task;
    };
    return e;
  }
  // Reads the cloud context anew, so an edit made just before takes effect in this cycle. It
  // blocks until the cycle is finished, which lets callers inspect requests and launches without
  // waiting. The assertion leaves only this helper, not the calling test.
  void cycle() {
    auto ctx = cloud::cloud_context_of(*store_.read_blocking());
    ASSERT_TRUE(ctx);
    runtime_.block_on(sync_vision_cameras(env(), *ctx));
  }
  // Returns a copy taken under the lock. Records are only ever appended, so an index keeps naming
  // the same launch: after two cameras start and both restart, 0 and 1 are the old ones, 2 and 3
  // the new.
  std::vector<Launch> launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }
  std::vector<std::string> running_ids() {
    std::vector<std::string> ids;
    auto reg = runtime_.block_on(ingest_->registry.write());
    for (const auto& [id, h] : reg->sources) ids.push_back(id);
    return ids;
  }
  std::vector<testing::FakeRequest> patches() {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method == "PATCH") out.push_back(r);
    }
    return out;
  }
  // Tests compare updated_at as text, which holds as long as the clock is not advanced between the
  // write and the check.
  std::string now() const { return cloud::utc_rfc3339_millis(clock_.system_now()); }
  static std::string pull_target(std::string_view hub = "hub-9") {
    return "/rest/v1/vision_cameras?hub_id=eq." + std::string(hub) + std::string(kSelect);
  }

  testing::TempHome home_;
  FakeCloud fake_;
  rt::Runtime runtime_{2, 2};
  rt::ManualClock clock_;
  // Must stay below runtime_: members are built in declaration order, and the store is given the
  // runtime's blocking pool.
  base::ConfigStore store_{base::HubConfig{}, runtime_.blocking_pool()};
  std::shared_ptr<IngestState> ingest_;
  testing::LogCapture log_{"cloud"};
  std::mutex mu_;
  std::vector<Launch> launches_;
  // Read by the launch hook, so set it before the first cycle.
  bool with_child_ = false;
};

// With a local secret for cam-a both flags already match and no PATCH is due. Without one, cam-a's
// true is wrong and costs exactly one PATCH to false.
const char* kTwoCameras = R"([
  {"id":"cam-a","adapter_code":"generic_rtsp","source_ref":"rtsp://10.0.0.5/a","credential_set":true},
  {"id":"cam-b","adapter_code":"generic_rtsp","source_ref":"rtsp://10.0.0.6/b","credential_set":false}
])";

TEST_F(CameraSync, ASteadyCycleSendsOneGetAndRestartsNothing) {
  put_cameras(json::parse(kTwoCameras));
  // Storing the secret makes cam-a's flag agree with the local side, which is why the single
  // request below can be the GET alone.
  edit([](auto& c) { base::set_vision_rtsp_secret(c, "cam-a", "u", base::Secret("p")); });
  cycle();
  const auto first = fake_.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "GET");
  EXPECT_EQ(first[0].target, pull_target());
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_EQ(launches()[0].source.credential->username, "u");
  EXPECT_FALSE(launches()[1].source.credential);
  EXPECT_EQ((running_ids()), (std::vector<std::string>{"cam-a", "cam-b"}));

  fake_.clear_requests();
  cycle();
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(launches().size(), 2u);
  for (const Launch& l : launches()) EXPECT_FALSE(l.stop->load());
  auto reg = runtime_.block_on(ingest_->registry.write());
  EXPECT_EQ(reg->cameras.size(), 2u);
  EXPECT_EQ(reg->credentials.size(), 1u);
}

TEST_F(CameraSync, CredentialSetFollowsTheLocalSecretBothWays) {
  // The first id holds a slash and an ampersand, which must arrive percent-encoded: "cam/1&x"
  // becomes "cam%2F1%26x". Unencoded, the ampersand would split the query.
  put_cameras(json::parse(R"([{"id":"cam/1&x","credential_set":false},
                              {"id":"cam-2","credential_set":true}])"));
  edit([](auto& c) { base::set_vision_rtsp_secret(c, "cam/1&x", "u", base::Secret("p")); });
  cycle();
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/rest/v1/vision_cameras?id=eq.cam%2F1%26x&organization_id=eq.org-1");
  EXPECT_EQ(sent[0].body, R"({"credential_set":true,"updated_at":")" + now() + R"("})");
  EXPECT_EQ(sent[1].target, "/rest/v1/vision_cameras?id=eq.cam-2&organization_id=eq.org-1");
  EXPECT_EQ(sent[1].body, R"({"credential_set":false,"updated_at":")" + now() + R"("})");
  EXPECT_EQ(
      log_.count("vision: 已回填源 cam/1&x 的 credential_set 为 true（与本地保险库事实对齐）"), 1u);
  EXPECT_EQ(log_.count("vision: 已回填源 cam-2 的 credential_set 为 false"), 1u);
  // The rows now agree: nothing more to write.
  fake_.clear_requests();
  // The fake applied both PATCHes to its table, so this pull reads the corrected flags.
  cycle();
  EXPECT_TRUE(patches().empty());
}

TEST_F(CameraSync, AFailedAlignmentIsLoggedAndTheNextCameraGoesOn) {
  put_cameras(
      json::parse(R"([{"id":"a","credential_set":true},{"id":"b","credential_set":true}])"));
  // The prefix ends in "&" so that it matches the id "a" exactly. Neither camera has a local
  // secret, so both need a PATCH to false; only the one for "a" fails.
  fake_.script({.method = "PATCH",
                .target_prefix = "/rest/v1/vision_cameras?id=eq.a&",
                .status = 500,
                .body = "boom"});
  cycle();
  EXPECT_EQ(patches().size(), 2u);
  EXPECT_EQ(log_.count("vision credential_set 回填失败（下轮重试）: Supabase 500"), 1u);
  EXPECT_EQ(fake_.rows("vision_cameras")[1]["credential_set"], false);
  // A failed write-back does not keep a camera from starting: both were launched.
  EXPECT_EQ(launches().size(), 2u);
}

TEST_F(CameraSync, AChangedCredentialRestartsTheSupervisorAndEndsItsChild) {
  with_child_ = true;
  // The row has no credential_set, which counts as false. The first cycle therefore writes
  // nothing, and the single PATCH checked at the end belongs to the second.
  put_cameras(json::parse(R"([{"id":"cam-a","source_ref":"rtsp://10.0.0.5/a"}])"));
  cycle();
  ASSERT_EQ(launches().size(), 1u);
  const Launch old = launches()[0];
  // The child starts asynchronously. Going on with pid 0 would make the later check meaningless,
  // since kill with pid 0 addresses the caller's own process group, which exists.
  ASSERT_TRUE(testing::wait_until([&] { return old.pid->load() > 0; }));
  edit([](auto& c) { base::set_vision_rtsp_secret(c, "cam-a", "u", base::Secret("p")); });
  cycle();
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_TRUE(old.stop->load());
  // child_supervisor does not read the stop flag and its sleep lasts 100 seconds, so finishing
  // sooner shows that the task was aborted and not merely told to stop.
  EXPECT_TRUE(testing::wait_until([&] { return old.task.is_finished(); }));
  EXPECT_TRUE(testing::wait_until([&] { return process_gone(old.pid->load()); }));
  const Launch now_running = launches()[1];
  EXPECT_EQ(now_running.source.credential->username, "u");
  ASSERT_TRUE(testing::wait_until([&] { return now_running.pid->load() > 0; }));
  EXPECT_FALSE(process_gone(now_running.pid->load()));
  // The credential written back once: false to true.
  ASSERT_EQ(patches().size(), 1u);
  EXPECT_NE(patches()[0].body.find(R"("credential_set":true)"), std::string::npos);
}

TEST_F(CameraSync, RingSettingsAndAddressesRestartOnlyWhatTheyConcern) {
  put_cameras(json::parse(kTwoCameras));
  edit([](auto& c) { base::set_vision_rtsp_secret(c, "cam-a", "u", base::Secret("p")); });
  cycle();
  edit([](auto& c) { c.vision.ring_seconds = 900; });
  cycle();
  // Ring settings concern every source, so both restart: launches 2 and 3 replace 0 and 1.
  ASSERT_EQ(launches().size(), 4u);
  EXPECT_EQ(launches()[2].ring.ring_seconds, 900);
  EXPECT_EQ(ingest_->ring.read_blocking()->ring_seconds, 900);
  // A rename, a zone and a station leave cam-a alone; cam-b's new address restarts it.
  const std::string body = R"([
    {"id":"cam-a","adapter_code":"generic_rtsp","source_ref":"rtsp://10.0.0.5/a",
     "credential_set":true,"name":"Renamed","zone_id":"z2","station_id":"s9"},
    {"id":"cam-b","adapter_code":"generic_rtsp","source_ref":"rtsp://10.0.0.7/b",
     "credential_set":false}
  ])";
  // The scripted body answers this pull in place of the table, whose rows stay as they were.
  fake_.script({.method = "GET", .target_prefix = "/rest/v1/vision_cameras", .body = body});
  cycle();
  ASSERT_EQ(launches().size(), 5u);
  EXPECT_EQ(launches()[4].source.id, "cam-b");
  // Launch 2 is cam-a's current run and launch 3 was cam-b's, so only the camera whose address
  // changed is stopped.
  EXPECT_FALSE(launches()[2].stop->load());
  EXPECT_TRUE(launches()[3].stop->load());
}

TEST_F(CameraSync, SwitchingVisionOffStopsEverySupervisorButStillAligns) {
  put_cameras(json::parse(kTwoCameras));
  cycle();
  ASSERT_EQ(launches().size(), 2u);
  // The requests are not cleared between the two cycles, so the PATCH count below covers both.
  edit([](auto& c) { c.vision.enabled = false; });
  cycle();
  EXPECT_TRUE(running_ids().empty());
  for (const Launch& l : launches()) EXPECT_TRUE(l.stop->load());
  EXPECT_FALSE(ingest_->enabled.load());
  // cam-a's flag was written false in the first cycle; the sink is installed all the same.
  EXPECT_EQ(patches().size(), 1u);
  EXPECT_NE(*runtime_.block_on(ingest_->clock_sink.read()), nullptr);
}

TEST_F(CameraSync, RefusedAndDisabledRowsAreListedButNeverStarted) {
  const std::string body = R"([
    {"id":"bad","source_ref":"rtsp://u:p@10.0.0.5/a","credential_set":false},
    {"id":"off","status":"disabled","source_ref":"rtsp://10.0.0.6/b"},
    {"id":"dup","source_ref":"rtsp://first/"},
    {"id":"dup","source_ref":"rtsp://second/"}
  ])";
  // Scripted because the real query filters out disabled rows; this makes one arrive anyway. "bad"
  // carries a user and password in its address and is refused. Of the two "dup" rows the later one
  // is started, yet the camera list keeps all four.
  fake_.script({.method = "GET", .target_prefix = "/rest/v1/vision_cameras", .body = body});
  cycle();
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].source.id, "dup");
  EXPECT_EQ(launches()[0].source.source_ref, "rtsp://second/");
  auto reg = runtime_.block_on(ingest_->registry.write());
  ASSERT_EQ(reg->cameras.size(), 4u);
  EXPECT_TRUE(reg->cameras[0].refusal);
}

TEST_F(CameraSync, ASupervisorThatEndedIsStartedAgain) {
  put_cameras(json::parse(kTwoCameras));
  cycle();
  launches()[0].task.abort();
  // An abort takes effect later. Without this wait the next cycle could still find the task
  // running and leave it alone.
  ASSERT_TRUE(testing::wait_until([&] { return launches()[0].task.is_finished(); }));
  cycle();
  ASSERT_EQ(launches().size(), 3u);
  EXPECT_EQ(launches()[2].source.id, "cam-a");
  EXPECT_FALSE(launches()[1].stop->load());
}

// A pull that fails says nothing about which cameras exist, so the running supervisors are kept.
// Compare the next test, where a reply does arrive but is not a list.
TEST_F(CameraSync, AFailedPullLeavesTheIngestAsItWas) {
  put_cameras(json::parse(kTwoCameras));
  cycle();
  fake_.script({.method = "GET", .status = 503, .body = "down"});
  cycle();
  EXPECT_EQ(log_.count("vision 云端源拉取失败（下轮重试）: Supabase 503"), 1u);
  EXPECT_EQ(running_ids().size(), 2u);
  EXPECT_EQ(launches().size(), 2u);
}

TEST_F(CameraSync, AReplyThatIsNoArrayStopsEverything) {
  put_cameras(json::parse(kTwoCameras));
  cycle();
  // An object instead of an array is treated as a list without cameras, so the supervisors started
  // by the first cycle are removed.
  fake_.script({.method = "GET", .body = R"({"message":"odd"})"});
  // The first cycle wrote cam-a's flag back, so its PATCH has to be cleared before checking that
  // the second sends none.
  fake_.clear_requests();
  cycle();
  EXPECT_TRUE(running_ids().empty());
  EXPECT_TRUE(patches().empty());
}

TEST_F(CameraSync, WithoutAHubRowNothingIsSent) {
  put_cameras(json::parse(kTwoCameras));
  // A cloud context can still be built without the hub row id, as the assertion in cycle() shows;
  // it is the sync itself that then sends nothing and logs nothing.
  edit([](auto& c) { c.cloud.hub_row_id = ""; });
  cycle();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(running_ids().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CameraSync, TheClockSinkWritesTheOffsetBack) {
  put_cameras(json::parse(R"([{"id":"cam a"}])"));
  cycle();
  // The sink is installed by the cycle above. Copying the shared pointer lets the read guard go at
  // the end of the statement.
  std::shared_ptr<const ClockSink> sink = *runtime_.block_on(ingest_->clock_sink.read());
  ASSERT_TRUE(sink);
  ClockCheckResult r;
  r.source_id = "cam a";
  r.offset_ms = -1500;
  r.checked_at = WallTime(std::chrono::milliseconds(1735787045250));  // 2025-01-02T03:04:05.25Z
  // A failed write-back is logged, not retried. First, so that the answer scripted for it cannot
  // go to a write-back still being answered.
  fake_.clear_requests();
  fake_.script({.method = "PATCH", .status = 500, .body = "x"});
  (*sink)(r);
  // The sink returns before its write-back is answered, so the outcome is awaited through the log.
  // The count that follows shows that the failure was not retried.
  EXPECT_TRUE(log_.wait_for("vision 对时结果回填失败（下轮审计再报）: Supabase 500"));
  EXPECT_EQ(fake_.requests().size(), 1u);

  fake_.clear_requests();
  (*sink)(r);
  // The write-back runs in the background here too; reading the requests at once could find none.
  ASSERT_TRUE(fake_.wait_for_requests(1));
  const auto sent = fake_.requests();
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].target, "/rest/v1/vision_cameras?id=eq.cam%20a&organization_id=eq.org-1");
  EXPECT_EQ(sent[0].body, R"({"clock_checked_at":"2025-01-02T03:04:05.250+00:00",)"
                          R"("clock_offset_ms":-1500,"updated_at":")" +
                              now() + R"("})");
}

TEST_F(CameraSync, TheLoopWaitsThirtySecondsAndSkipsAnUnboundHub) {
  put_cameras(json::parse(kTwoCameras));
  edit([](auto& c) { c.cloud.enabled = false; });
  rt::Task task = rt::spawn(runtime_.executor(), run_vision_sync_loop(env()));
  // Advance only once the loop is asleep. A loop that had not yet begun its wait would count its
  // 30 seconds from the later time and miss this step.
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(30));
  // Sleeping again means the first pass is over, so the empty request list shows a skipped cycle
  // and not a late one.
  clock_.wait_for_sleepers(1);
  EXPECT_TRUE(fake_.requests().empty());
  edit([](auto& c) { c.cloud.enabled = true; });
  // 29 seconds and then 1 more make up the 30-second wait, pinning the pull to the end of it.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_TRUE(fake_.requests().empty());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(fake_.wait_for_requests(1));
  clock_.wait_for_sleepers(1);
  EXPECT_EQ(fake_.requests()[0].target, pull_target());
  task.abort();
}

TEST_F(CameraSync, EachCycleEndsWithTheCoverageSyncOfItsReply) {
  put_cameras(
      json::parse(R"([{"id":"cam-a","zone_id":"z-1"},{"id":"cam-b","status":"disabled"}])"));
  fake_.create_table("vision_coverage");
  auto detect = new_detect_runtime(home_.root() / "detect", ingest_);
  std::mutex mu;
  std::vector<std::vector<WorkerPlan>> reconciles;
  CoverageEnv cover;
  cover.detect = detect;
  cover.reconcile = [&](std::vector<WorkerPlan> plans,
                        std::shared_ptr<DetectRuntime>) -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    reconciles.push_back(std::move(plans));
    co_return;
  };
  // Copies under the lock, because the loop may be adding a reconcile at the same moment.
  const auto reconciled = [&] {
    std::lock_guard lock(mu);
    return reconciles;
  };
  VisionSyncEnv e = env();
  e.coverage = coverage_sync(cover);
  rt::Task task = rt::spawn(runtime_.executor(), run_vision_sync_loop(std::move(e)));
  clock_.wait_for_sleepers(1);
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(testing::wait_until([&] { return reconciled().size() == 1; }));
  clock_.wait_for_sleepers(1);
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 2u);  // no warehouse to ask for, an empty outbox
  EXPECT_EQ(sent[0].target, pull_target());
  EXPECT_EQ(sent[1].path(), "/rest/v1/vision_coverage");
  // cam-b is disabled and yields no plan; cam-a's plan takes its zone as the target.
  ASSERT_EQ(reconciled()[0].size(), 1u);
  EXPECT_EQ(reconciled()[0][0].camera_id, "cam-a");
  EXPECT_EQ(reconciled()[0][0].target_ref, "z-1");

  // With vision off the next cycle stops every worker and pulls no coverage.
  edit([](auto& c) { c.vision.enabled = false; });
  fake_.clear_requests();
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(testing::wait_until([&] { return reconciled().size() == 2; }));
  // The check below is for a request that must not appear, so the cycle has to be over before it
  // is made.
  clock_.wait_for_sleepers(1);
  EXPECT_TRUE(reconciled()[1].empty());
  for (const auto& r : fake_.requests()) EXPECT_NE(r.path(), "/rest/v1/vision_coverage");
  task.abort();
}

// Every table the cycle reads answers in each wrong shape once; the loop runs its next cycle.
TEST_F(CameraSync, TheLoopRunsOnAfterEveryWrongShape) {
  // Created before the loop is spawned, so that a failure in any of its cycles is recorded.
  testing::TaskFailures failures;
  put_cameras(json::parse(
      R"([{"id":"cam-a","adapter_code":"generic_rtsp","source_ref":"rtsp://10.0.0.5/a",)"
      R"("warehouse_id":"wh-1","zone_id":"z-1","detect_config":{"detectors":["camera_offline"]}}])"));
  // cam-a names warehouse wh-1, which makes the cycle read this table; otherwise the wrong shapes
  // scripted for it would not be reached.
  fake_.put_rows("vision_warehouse_settings",
                 json::array({{{"organization_id", "org-1"}, {"warehouse_id", "wh-1"}}}));
  fake_.create_table("vision_coverage");
  auto detect = new_detect_runtime(home_.root() / "detect", ingest_);
  CoverageEnv cover;
  cover.detect = detect;
  cover.reconcile = [](std::vector<WorkerPlan>, std::shared_ptr<DetectRuntime>) {
    return []() -> asio::awaitable<void> { co_return; }();
  };
  VisionSyncEnv e = env();
  e.coverage = coverage_sync(cover);
  auto pulls = [&] {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.target.starts_with("/rest/v1/vision_cameras?");
    return n;
  };
  // Both conditions are needed. The sleeper count alone can still be 1 before the loop wakes, and
  // a new pull alone may be seen in the middle of a cycle.
  auto cycle_on = [&] {
    const std::size_t before = pulls();
    clock_.advance(std::chrono::seconds(30));
    return testing::wait_until([&] { return pulls() > before && clock_.sleepers() == 1; });
  };
  rt::Task task = rt::spawn(runtime_.executor(), run_vision_sync_loop(std::move(e)));
  ASSERT_TRUE(testing::wait_until([&] { return clock_.sleepers() == 1; }));
  for (const char* table : {"vision_cameras", "vision_warehouse_settings", "vision_coverage"}) {
    const std::string prefix = std::string("/rest/v1/") + table + "?";
    for (const testing::ReplyShape& shape : testing::wrong_reply_shapes()) {
      SCOPED_TRACE(std::string(table) + " " + shape.name);
      // The script answers one request. The first cycle below meets the wrong shape, and the
      // second reads the ordinary rows again.
      fake_.script(
          {.method = "GET", .target_prefix = prefix, .body = shape.body, .headers = shape.headers});
      fake_.clear_requests();
      ASSERT_TRUE(cycle_on());
      // Guards against an empty success: a cycle that skipped this table would also end without an
      // error.
      bool reached = false;
      for (const auto& r : fake_.requests()) reached = reached || r.target.starts_with(prefix);
      EXPECT_TRUE(reached) << "the reader was not reached";
      EXPECT_EQ(log_.count("本轮异常结束"), 0u) << log_.text();
      ASSERT_TRUE(cycle_on()) << "no cycle after the wrong shape";
    }
  }
  EXPECT_FALSE(task.is_finished());
  task.abort();
  // Waits for the end so that failures are judged only after the task has finished.
  EXPECT_TRUE(testing::wait_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(failures.seen().empty());
}

}  // namespace
}  // namespace hub::vision
