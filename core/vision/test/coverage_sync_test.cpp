/*
 * Drives the vision coverage sync against a fake cloud server and checks the requests it sends and
 * the worker plans it builds. Camera rows go in as JSON. The sync pulls warehouse settings and
 * coverage bindings for them, merges both with each row's own fields into one WorkerPlan per
 * camera, and hands the list to a reconcile callback. It also uploads the queued outbox events.
 * Most tests replace that callback with one that records the plans, so no worker starts. A test
 * therefore sets the cloud rows and context first, runs the sync to its end, and only then reads
 * the recorded plans and requests.
 */
#include "core/vision/coverage_sync.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/camera/camera_rows.hpp"
#include "core/rt/runtime.hpp"
#include "core/vision/test/feed_fixture.hpp"
#include "testing/fake_cloud.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/wait_until.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeCloud;

// Compared with the raw request target, so the commas between columns must stay literal here,
// while a comma inside a value is sent as %2C.
constexpr std::string_view kSettingsSelect =
    "&select=warehouse_id,timezone,closed_windows,exemptions,updated_at";
// The is.null filter leaves ended bindings out on the server side, so the rows that come back
// carry no end time to check.
constexpr std::string_view kCoverageSelect =
    "&effective_to=is.null&select=camera_id,target_kind,target_ref,role&limit=1000";

// Has no organization_id: a test adds it before storing the row, because the settings query
// filters on it. The window runs past midnight, from 22:00 to 06:00.
const char* kWarehouse = R"({"warehouse_id":"wh-1","timezone":"Asia/Shanghai",
  "closed_windows":[{"days":[1],"start":"22:00","end":"06:00"}],
  "exemptions":[{"from":"2024-05-01T08:00:00Z","to":"2024-05-01T10:00:00Z"}],
  "updated_at":"2025-01-01T00:00:00Z"})";

// A null timezone reads as "none", so a test that expects "UTC" also proves that the pointer was
// set.
std::string zone_of(const WorkerPlan& s) {
  return s.schedule.timezone ? std::string(s.schedule.timezone->name()) : "none";
}

// Members are built in declaration order and destroyed in reverse. detect_ takes its directory
// from tmp_, so it must stay below it, and runtime_ goes away before the fake server and the temp
// directory.
class CoverageSyncTest : public ::testing::Test {
 protected:
  // A table that is not created here answers 404, which the sync logs as "not ready"; the tests
  // that count requests or log lines need all three.
  CoverageSyncTest() {
    for (const char* t : {"vision_warehouse_settings", "vision_coverage", "vision_events"}) {
      fake_.create_table(t);
    }
    ctx_.organization_id = "org-1";
    ctx_.hub_row_id = "hub-9";
  }

  // Leaves the workers field unset, since the recording callback starts none. The callback holds a
  // raw this, so the environment must not outlive the fixture.
  CoverageEnv env() {
    CoverageEnv e;
    e.detect = detect_;
    // The plans and the runtime pointer are parameters, so they are copied or moved into the
    // coroutine frame. The captured this stays in the closure, which must live until the coroutine
    // has finished.
    e.reconcile = [this](std::vector<WorkerPlan> plans,
                         std::shared_ptr<DetectRuntime> rt) -> asio::awaitable<void> {
      EXPECT_EQ(rt, detect_);
      // Held only across code that does not suspend, so the lock is released on the thread that
      // took it.
      std::lock_guard lock(mu_);
      reconciles_.push_back(std::move(plans));
      co_return;
    };
    return e;
  }
  // Reads the organization from ctx_ at the time of the call, so a test that changes ctx_ before
  // sync() changes the client and the context together.
  cloud::CloudClient client() {
    return cloud::new_cloud_client(fake_.base_url(), base::Secret("anon"), ctx_.organization_id,
                                   platform::http::Client::create_trusting_only(fake_.ca_pem()),
                                   runtime_.blocking_pool());
  }
  // Blocks until the whole sync is done, so plans() and gets() can be read right after it without
  // waiting.
  void sync(const json& cameras, bool enabled = true) {
    runtime_.block_on(sync_vision_coverage(env(), client(), ctx_, cameras, enabled));
  }
  // The plans of the last reconcile.
  std::vector<WorkerPlan> plans() {
    std::lock_guard lock(mu_);
    // EXPECT does not leave the function, so the next line must still guard against back() on an
    // empty vector.
    EXPECT_FALSE(reconciles_.empty());
    return reconciles_.empty() ? std::vector<WorkerPlan>{} : reconciles_.back();
  }
  // Returns a default plan after a recorded failure, because the fatal ASSERT macros cannot be
  // used in a function that returns a value. The expectations that follow then run on empty
  // fields.
  WorkerPlan plan(std::string_view camera) {
    for (WorkerPlan& s : plans()) {
      if (s.camera_id == camera) return s;
    }
    ADD_FAILURE() << "no plan for " << camera;
    return {};
  }
  std::size_t reconcile_count() {
    std::lock_guard lock(mu_);
    return reconciles_.size();
  }
  // Keeps the order of the fake's request list, on which the test of the hundred-id runs relies to
  // tell the first run from the second.
  std::vector<testing::FakeRequest> gets(std::string_view table) const {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake_.requests()) {
      if (r.method == "GET" && r.path() == "/rest/v1/" + std::string(table)) out.push_back(r);
    }
    return out;
  }
  void queue_event() {
    auto r = runtime_.block_on(
        push_outbox_event(*detect_->outbox, {{"event_id", "ev-1"}}, std::nullopt, {}));
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(r);
  }

  testing::TempDir tmp_;
  FakeCloud fake_;
  rt::Runtime runtime_{2, 2};
  std::shared_ptr<DetectRuntime> detect_ = new_detect_runtime(tmp_.path() / "detect", nullptr);
  cloud::CloudContext ctx_;
  testing::LogCapture log_{"cloud"};
  std::mutex mu_;
  // One element per reconcile call. An empty inner list means "run no workers", while no element
  // at all means that reconcile was never called.
  std::vector<std::vector<WorkerPlan>> reconciles_;
};

// Turning vision off is still a reconcile, with an empty list, so running workers stop. The queued
// event is neither sent nor dropped: no request goes out and the outbox still holds one entry.
TEST_F(CoverageSyncTest, VisionOffStopsEveryWorkerAndPullsAndUploadsNothing) {
  queue_event();
  sync(json::parse(R"([{"id":"cam-1"}])"), false);
  EXPECT_TRUE(fake_.requests().empty());
  ASSERT_EQ(reconcile_count(), 1u);
  EXPECT_TRUE(plans().empty());
  EXPECT_EQ(runtime_.block_on(outbox_snapshot(*detect_->outbox)).size(), 1u);
}

// The hub hands its blocking pool to the workers through this environment: the workers the
// real reconcile starts must run with it.
TEST_F(CoverageSyncTest, WorkersRunWithTheEnvironmentTheSyncWasGiven) {
  // The reconcile field stays unset in this test's environment, so the real one runs and the
  // start_pump hook shows which environment reached the workers.
  auto workers = std::make_shared<WorkerEnv>();
  std::mutex pumped_mu;
  std::vector<std::string> pumped;
  workers->start_pump = [&](std::string camera, std::shared_ptr<DetectRuntime>,
                            std::shared_ptr<FrameSlot>, FrameCounter, StopFlag) {
    // The hook runs on a runtime thread while the test thread polls the list, so both sides take
    // the mutex.
    std::lock_guard lock(pumped_mu);
    pumped.push_back(std::move(camera));
    // An empty task stands for the pump, so no frame process is started.
    return rt::Task{};
  };
  CoverageEnv e;
  e.detect = detect_;
  e.workers = workers;
  runtime_.block_on(
      sync_vision_coverage(e, client(), ctx_, json::parse(R"([{"id":"cam-1"}])"), true));
  // The worker is a task of its own and may call the hook after the sync has returned, hence the
  // wait instead of a direct check.
  EXPECT_TRUE(hub::testing::wait_until([&] {
    std::lock_guard lock(pumped_mu);
    return pumped == std::vector<std::string>{"cam-1"};
  }));
  runtime_.block_on(sync_vision_coverage(e, client(), ctx_, json::array(), false));
  EXPECT_TRUE(detect_->workers.read_blocking()->empty());
}

// An error object in place of the camera list must not read as "no cameras". That would reconcile
// to an empty list and stop all workers, so the sync returns before any request or reconcile.
TEST_F(CoverageSyncTest, AReplyThatIsNoArrayLeavesTheWorkersAlone) {
  sync(json{{"message", "nope"}});
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(reconcile_count(), 0u);
}

TEST_F(CoverageSyncTest, QueriesEncodeEveryValueAndQuoteEveryListElement) {
  ctx_.organization_id = "org&1";
  // The two lists follow different rules. Warehouse ids lose the repeated wh-1 and the empty
  // string, leaving two; camera ids keep the empty string. The numbers 7 and 3 are dropped from
  // both.
  sync(json::parse(R"([
    {"id":"cam-1","warehouse_id":"wh-1"},
    {"id":"a,b)\"x","warehouse_id":"wh-1"},
    {"id":"cam-3","warehouse_id":"wh,2"},
    {"id":"","warehouse_id":""},
    {"id":7,"warehouse_id":3}
  ])"));
  const auto settings = gets("vision_warehouse_settings");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].target,
            "/rest/v1/vision_warehouse_settings?organization_id=eq.org%261"
            "&warehouse_id=in.(%22wh-1%22,%22wh%2C2%22)" +
                std::string(kSettingsSelect));
  const auto coverage = gets("vision_coverage");
  ASSERT_EQ(coverage.size(), 1u);
  // Quoting comes before percent-encoding: a,b)"x first gets a backslash before its inner quote,
  // then becomes a%2Cb%29%5C%22x between two %22. Without the quotes its comma would split it into
  // two list elements.
  EXPECT_EQ(coverage[0].target,
            "/rest/v1/vision_coverage?organization_id=eq.org%261"
            "&camera_id=in.(%22cam-1%22,%22a%2Cb%29%5C%22x%22,%22cam-3%22,%22%22)" +
                std::string(kCoverageSelect));
  EXPECT_EQ(fake_.requests().size(), 2u);  // the empty outbox sends nothing
}

// 150 ids make two requests, of 100 and 50, which keeps the query string bounded. The rows name no
// warehouse, so the settings request is left out rather than sent with an empty list.
TEST_F(CoverageSyncTest, IdsGoInRunsOfAHundred) {
  json rows = json::array();
  for (int i = 0; i < 150; ++i) rows.push_back({{"id", "cam-" + std::to_string(i)}});
  sync(rows);
  EXPECT_TRUE(gets("vision_warehouse_settings").empty());
  const auto coverage = gets("vision_coverage");
  ASSERT_EQ(coverage.size(), 2u);
  // Counts commas plus one, which is right only because these ids contain no comma themselves.
  const auto elements = [](const testing::FakeRequest& r) {
    const std::string list = r.query("camera_id").value_or("");
    return std::count(list.begin(), list.end(), ',') + 1;
  };
  EXPECT_EQ(elements(coverage[0]), 100);
  EXPECT_EQ(elements(coverage[1]), 50);
  EXPECT_EQ(coverage[0].query("camera_id")->substr(0, 12), "in.(\"cam-0\",");
  EXPECT_EQ(coverage[1].query("camera_id")->substr(0, 14), "in.(\"cam-100\",");
  EXPECT_EQ(plans().size(), 150u);
}

// Of two primary rows for one camera the later one wins, so "twice" gets "new". Secondary, ended
// and foreign rows count as no binding, as does a row whose target_kind is not a string.
TEST_F(CoverageSyncTest, PrimaryCoverageWinsThenStationThenZone) {
  fake_.put_rows("vision_coverage", json::parse(R"([
    {"organization_id":"org-1","camera_id":"covered","target_kind":"dock","target_ref":"d-1","role":"primary","effective_to":null},
    {"organization_id":"org-1","camera_id":"twice","target_kind":"dock","target_ref":"old","role":"primary","effective_to":null},
    {"organization_id":"org-1","camera_id":"twice","target_kind":"dock","target_ref":"new","role":"primary","effective_to":null},
    {"organization_id":"org-1","camera_id":"secondary","target_kind":"dock","target_ref":"d-2","role":"secondary","effective_to":null},
    {"organization_id":"org-1","camera_id":"ended","target_kind":"dock","target_ref":"d-3","role":"primary","effective_to":"2025-01-01T00:00:00Z"},
    {"organization_id":"org-2","camera_id":"other-org","target_kind":"dock","target_ref":"d-4","role":"primary","effective_to":null},
    {"organization_id":"org-1","camera_id":"bad-kind","target_kind":5,"target_ref":"d-5","role":"primary","effective_to":null}
  ])"));
  // The fallback tests the type, not the content: an empty station_id is still a string and beats
  // the zone, while the number 5 is passed over and z-5 is used.
  sync(json::parse(R"([
    {"id":"covered","station_id":"st-1"},
    {"id":"twice"},
    {"id":"secondary","zone_id":"z-2"},
    {"id":"ended"},
    {"id":"other-org"},
    {"id":"bad-kind"},
    {"id":"station","station_id":"st-3","zone_id":"z-3"},
    {"id":"empty-station","station_id":"","zone_id":"z-4"},
    {"id":"zone","station_id":5,"zone_id":"z-5"},
    {"id":"none"}
  ])"));
  using Want = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Want> cases[] = {
      {"covered", {{"dock", "d-1"}}},
      {"twice", {{"dock", "new"}}},
      {"secondary", {{"zone", "z-2"}}},
      {"ended", std::nullopt},
      {"other-org", std::nullopt},
      {"bad-kind", std::nullopt},
      {"station", {{"packing_station", "st-3"}}},
      {"empty-station", {{"packing_station", ""}}},
      {"zone", {{"zone", "z-5"}}},
      {"none", std::nullopt},
  };
  for (const auto& [camera, want] : cases) {
    SCOPED_TRACE(camera);
    const WorkerPlan s = plan(camera);
    // Kind and ref are set or missing together, so both are compared with nullopt when no binding
    // is wanted.
    EXPECT_EQ(s.target_kind, want ? std::optional(want->first) : std::nullopt);
    EXPECT_EQ(s.target_ref, want ? std::optional(want->second) : std::nullopt);
  }
}

// Five rows give three plans: the disabled camera and the row without an id are skipped, and the
// rest keep their order. An empty string survives as a value, while a field of the wrong type
// counts as absent.
TEST_F(CoverageSyncTest, PlansCarryTheRowsFieldsAndSkipDisabledCameras) {
  sync(json::parse(R"([
    {"id":"full","name":"Dock 1","point_kind":"dock","warehouse_id":"wh-9","nvr_host":"10.0.0.5",
     "detect_config":{"detectors":{"intrusion":{"enabled":true}}},"status":"online"},
    {"id":"kind-only","name":"","point_kind":"","nvr_host":"","warehouse_id":"","detect_config":null},
    {"id":"wrong-types","name":3,"point_kind":4,"nvr_host":5,"warehouse_id":6,"status":7},
    {"id":"off","status":"disabled"},
    {"name":"no id"}
  ])"));
  const auto all = plans();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].camera_id, "full");
  EXPECT_EQ(all[1].camera_id, "kind-only");
  EXPECT_EQ(all[2].camera_id, "wrong-types");

  const WorkerPlan& full = all[0];
  EXPECT_EQ(full.organization_id, "org-1");
  EXPECT_EQ(full.camera_name, "Dock 1");
  EXPECT_EQ(full.point_label, "Dock 1");
  EXPECT_EQ(full.warehouse_id, "wh-9");
  EXPECT_EQ(full.hub_id, "hub-9");
  // The key is built from the recorder's host with a prefix; an empty host gives no key, as the
  // second row shows.
  EXPECT_EQ(full.nvr_key, "nvr:10.0.0.5");
  EXPECT_EQ(full.detector_settings, json::parse(R"({"detectors":{"intrusion":{"enabled":true}}})"));
  EXPECT_EQ(zone_of(full), "UTC");  // no settings row

  const WorkerPlan& kind_only = all[1];
  EXPECT_EQ(kind_only.camera_name, "");
  EXPECT_EQ(kind_only.point_label, "");
  EXPECT_EQ(kind_only.warehouse_id, "");
  EXPECT_EQ(kind_only.nvr_key, std::nullopt);
  // An explicit null config stays null, but a missing one becomes an empty object, as in the third
  // row. The fingerprint tells the two apart as well.
  EXPECT_TRUE(kind_only.detector_settings.is_null());

  const WorkerPlan& wrong = all[2];
  EXPECT_EQ(wrong.camera_name, "");
  EXPECT_EQ(wrong.point_label, std::nullopt);
  EXPECT_EQ(wrong.warehouse_id, std::nullopt);
  EXPECT_EQ(wrong.nvr_key, std::nullopt);
  EXPECT_EQ(wrong.detector_settings, json::object());

  // An empty hub id becomes no id, unlike the empty names above, which are kept.
  ctx_.hub_row_id = "";
  sync(json::parse(R"([{"id":"full"}])"));
  EXPECT_EQ(plan("full").hub_id, std::nullopt);
}

// A camera's non-empty list replaces the warehouse's list as a whole, and windows and exemptions
// are decided separately. The zone comes from the warehouse alone.
TEST_F(CoverageSyncTest, TheWarehouseGivesTheZoneAndTheCameraMayGiveItsOwnLists) {
  json warehouse = json::parse(kWarehouse);
  warehouse["organization_id"] = "org-1";
  fake_.put_rows("vision_warehouse_settings", json::array({warehouse}));
  sync(json::parse(R"([
    {"id":"own-windows","warehouse_id":"wh-1","detect_config":{
      "closed_windows":[{"days":[2],"start":"08:00","end":"09:00"},{"days":[3],"start":"10:00","end":"11:00"}],
      "exemptions":[]}},
    {"id":"plain","warehouse_id":"wh-1"},
    {"id":"elsewhere","warehouse_id":"wh-2","detect_config":{"closed_windows":[{"days":[4],"start":"01:00","end":"02:00"}]}}
  ])"));
  const WorkerPlan own = plan("own-windows");
  EXPECT_EQ(zone_of(own), "Asia/Shanghai");
  // Two, not three: the warehouse's own window is not merged in.
  ASSERT_EQ(own.schedule.closed_windows.size(), 2u);
  EXPECT_EQ(own.schedule.closed_windows[0].days, std::vector<std::uint8_t>{2});
  EXPECT_EQ(own.schedule.exemptions.size(), 1u);  // an empty list does not override

  const WorkerPlan plain = plan("plain");
  ASSERT_EQ(plain.schedule.closed_windows.size(), 1u);
  EXPECT_EQ(plain.schedule.closed_windows[0].start_minute, 22 * 60);
  EXPECT_EQ(plain.schedule.exemptions.size(), 1u);

  // wh-2 has no settings row, so the zone falls back to UTC, yet the camera's own window still
  // applies.
  const WorkerPlan elsewhere = plan("elsewhere");
  EXPECT_EQ(zone_of(elsewhere), "UTC");
  EXPECT_EQ(elsewhere.schedule.closed_windows.size(), 1u);
  EXPECT_TRUE(elsewhere.schedule.exemptions.empty());
}

// The fingerprint hashes four parts in order: the camera's config, the warehouse settings text,
// the target kind and the target ref.
TEST_F(CoverageSyncTest, TheFingerprintCoversSettingsConfigAndBindingOnly) {
  json warehouse = json::parse(kWarehouse);
  warehouse["organization_id"] = "org-1";
  fake_.put_rows("vision_warehouse_settings", json::array({warehouse}));
  const json rows = json::parse(R"([
    {"id":"a","warehouse_id":"wh-1","zone_id":"z-1","detect_config":{"b":1,"a":[true]}},
    {"id":"b"},
    {"id":"c","detect_config":null}
  ])");
  sync(rows);
  // The settings part joins zone, windows, exemptions and updated_at with "|", each as JSON text.
  // nlohmann::json sorts object keys, so "end" comes before "start" although the stored row has
  // them the other way round.
  const std::string settings_text =
      R"("Asia/Shanghai"|[{"days":[1],"end":"06:00","start":"22:00"}])"
      R"(|[{"from":"2024-05-01T08:00:00Z","to":"2024-05-01T10:00:00Z"}]|"2025-01-01T00:00:00Z")";
  EXPECT_EQ(plan("a").fingerprint,
            fnv1a_fingerprint({R"({"a":[true],"b":1})", settings_text, "zone", "z-1"}));
  // Parts without a value are hashed as empty strings, and a missing config as {}, so it differs
  // from the explicit null of camera c.
  EXPECT_EQ(plan("b").fingerprint, fnv1a_fingerprint({"{}", "", "", ""}));
  EXPECT_EQ(plan("c").fingerprint, fnv1a_fingerprint({"null", "", "", ""}));

  // Names, kinds, the recorder and the context's ids leave it alone.
  const std::string before = plan("a").fingerprint;
  json renamed = rows;
  renamed[0]["name"] = "Gate";
  renamed[0]["point_kind"] = "gate";
  renamed[0]["nvr_host"] = "10.0.0.7";
  ctx_.hub_row_id = "hub-10";
  sync(renamed);
  EXPECT_EQ(plan("a").fingerprint, before);

  // The warehouse's updated_at alone changes it.
  warehouse["updated_at"] = "2025-02-01T00:00:00Z";
  fake_.put_rows("vision_warehouse_settings", json::array({warehouse}));
  sync(renamed);
  EXPECT_NE(plan("a").fingerprint, before);
  // Camera b names no warehouse, so a change to the settings leaves its fingerprint as it was.
  EXPECT_EQ(plan("b").fingerprint, fnv1a_fingerprint({"{}", "", "", ""}));
}

// Each of the two pulls fails with 404 on its own, and neither failure stops the sync: the plan
// falls back to the station and to UTC.
TEST_F(CoverageSyncTest, MissingTablesCostDebugLinesAndPlansStillFollow) {
  FakeCloud bare;  // none of the tables of the migration
  bare.create_table("vision_events");
  const auto bare_client = cloud::new_cloud_client(
      bare.base_url(), base::Secret("anon"), "org-1",
      platform::http::Client::create_trusting_only(bare.ca_pem()), runtime_.blocking_pool());
  queue_event();
  runtime_.block_on(sync_vision_coverage(
      env(), bare_client, ctx_,
      json::parse(R"([{"id":"cam-1","warehouse_id":"wh-1","station_id":"st-1"}])"), true));
  EXPECT_EQ(log_.count("debug vision 仓设置未就绪（879 未应用时可忽略）：Supabase 404 Not Found: "),
            1u)
      << log_.text();
  EXPECT_EQ(
      log_.count("debug vision 覆盖绑定未就绪（879 未应用时可忽略）：Supabase 404 Not Found: "),
      1u);
  // Two lines in all, so neither the fallback nor the upload logs anything more.
  EXPECT_EQ(log_.lines().size(), 2u);
  const WorkerPlan s = plan("cam-1");
  EXPECT_EQ(s.target_kind, "packing_station");
  EXPECT_EQ(zone_of(s), "UTC");
  // The upload still ran.
  EXPECT_EQ(bare.rows("vision_events").size(), 1u);
}

// Both replies are status 500, so the body decides the level: text saying that a relation does not
// exist counts as a missing table and gives debug, anything else a warning. The camera falls back
// to its zone either way.
TEST_F(CoverageSyncTest, OtherCoverageFailuresWarnAndFallBack) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"message":"relation \"public.vision_coverage\" does not exist"})", "debug"},
      {"boom", "warning"},
  };
  for (const auto& [body, level] : cases) {
    SCOPED_TRACE(level);
    fake_.script({.method = "GET",
                  .target_prefix = "/rest/v1/vision_coverage",
                  .status = 500,
                  .body = body});
    // A capture of its own for each case keeps the count of 1 from including the lines of the case
    // before.
    testing::LogCapture log("cloud");
    sync(json::parse(R"([{"id":"cam-1","zone_id":"z-1"}])"));
    const std::string prefix = level == "debug"
                                   ? "debug vision 覆盖绑定未就绪（879 未应用时可忽略）："
                                   : "warning vision 覆盖绑定拉取失败（主绑定走派生兜底）：";
    EXPECT_EQ(log.count(prefix + "Supabase 500 Internal Server Error: " + body), 1u) << log.text();
    EXPECT_EQ(plan("cam-1").target_kind, "zone");
  }
}

// Both keep the rows' order and skip values that are not strings, as well as rows that are not
// objects. Camera ids keep repeats and the empty string; warehouse ids keep only the first of each
// and drop empty ones, so w2, w1, w2 gives w2, w1.
TEST(CollectRowIds, KeepOrderAndTheirOwnRules) {
  const json rows = json::parse(R"([
    {"id":"b","warehouse_id":"w2"},{"id":"a","warehouse_id":"w1"},{"id":"b","warehouse_id":"w2"},
    {"id":"","warehouse_id":""},{"id":1,"warehouse_id":null},"not a row"
  ])");
  EXPECT_EQ(collect_row_ids(rows), (std::vector<std::string>{"b", "a", "b", ""}));
  EXPECT_EQ(collect_row_warehouse_ids(rows), (std::vector<std::string>{"w2", "w1"}));
}

}  // namespace
}  // namespace hub::vision
