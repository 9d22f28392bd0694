// The check plans of the station: the row and verdict readers, and passes against the fake
// cloud with real ffmpeg frames and the local simulation.
#include "core/recording/check_plans.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/json_write.hpp"
#include "core/base/rfc3339.hpp"
#include "core/recording/test/sync_fixture.hpp"

namespace hub::recording::test {
namespace {

using nlohmann::json;
using vision::InferenceOutcome;

// A complete row that parses; the tests spoil or replace single fields of it, so a different
// result comes from that field alone.
json plan_row(std::string id, std::string created_at = "2024-05-01T08:00:00+00:00") {
  return {{"id", id},
          {"window_id", "win-" + id},
          {"organization_id", "org-1"},
          {"station_id", "st-1"},
          {"check_kind", "label"},
          {"trigger_point", "after_pack"},
          {"expected", {{"total_qty", 1}}},
          {"created_at", created_at},
          {"status", "pending"}};
}

// Two grades of damage: a null, blank or non-string required text rejects the whole row, while an
// unusable created_at only leaves the plan without a time.
TEST(CheckPlanRows, RequiredTextsAndCreatedAt) {
  struct Case {
    const char* name;
    json row;
    bool plan;
    std::optional<std::string> created_at;  // as rfc3339_utc writes it
  } cases[] = {
      {"complete", plan_row("p1"), true, "2024-05-01T08:00:00+00:00"},
      {"null check_kind",
       [] {
         auto r = plan_row("p1");
         r["check_kind"] = nullptr;
         return r;
       }(),
       false, std::nullopt},
      {"blank id",
       [] {
         auto r = plan_row("p1");
         r["id"] = "  ";
         return r;
       }(),
       false, std::nullopt},
      {"numeric window",
       [] {
         auto r = plan_row("p1");
         r["window_id"] = 7;
         return r;
       }(),
       false, std::nullopt},
      {"lower-case t", plan_row("p1", "2024-05-01t08:00:00+00:00"), true,
       "2024-05-01T08:00:00+00:00"},
      {"blank separator", plan_row("p1", "2024-05-01 08:00:00.5+00:00"), true,
       "2024-05-01T08:00:00.500+00:00"},
      {"offset", plan_row("p1", "2024-05-01T16:00:00+08:00"), true, "2024-05-01T08:00:00+00:00"},
      {"no offset", plan_row("p1", "2024-05-01T08:00:00"), true, std::nullopt},
      {"not a string",
       [] {
         auto r = plan_row("p1");
         r["created_at"] = 5;
         return r;
       }(),
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = parse_check_plan(c.row);
    ASSERT_EQ(plan.has_value(), c.plan);
    if (!plan) continue;
    // Times are compared as UTC text, so 16:00 at +08:00 must come out as 08:00 at +00:00. A time
    // without an offset names no definite moment and is expected to be empty.
    EXPECT_EQ(plan->created_at ? std::optional(base::rfc3339_utc(*plan->created_at)) : std::nullopt,
              c.created_at);
  }
  auto row = plan_row("p1");
  row.erase("expected");
  // A missing `expected` becomes an empty object, not null.
  EXPECT_EQ(parse_check_plan(row)->expected, json::object());
}

// Confidence is clamped to 0..1, so 1.7 gives 1.0 and -0.2 gives 0.0. A text such as "0.9" is not
// converted and counts as 0.0, as does a missing value. A missing or blank detail is replaced by
// the engine's message.
TEST(CheckPlanVerdicts, OnlyLowerCasePassOrWarnWithClampedConfidence) {
  const auto outcome = [](std::string status, std::optional<json> result) {
    return vision::inference_outcome_new(std::move(status), "引擎说明", std::move(result));
  };
  struct Case {
    const char* name;
    InferenceOutcome outcome;
    std::optional<std::string> verdict;
    double confidence;
    std::string detail;
  } cases[] = {
      {"pass", outcome("ok", json{{"verdict", "pass"}, {"confidence", 0.8}, {"detail", "好"}}),
       "pass", 0.8, "好"},
      {"above one", outcome("ok", json{{"verdict", "warn"}, {"confidence", 1.7}}), "warn", 1.0,
       "引擎说明"},
      {"below zero", outcome("ok", json{{"verdict", "warn"}, {"confidence", -0.2}}), "warn", 0.0,
       "引擎说明"},
      {"integer", outcome("ok", json{{"verdict", "pass"}, {"confidence", 1}}), "pass", 1.0,
       "引擎说明"},
      {"text confidence", outcome("ok", json{{"verdict", "pass"}, {"confidence", "0.9"}}), "pass",
       0.0, "引擎说明"},
      {"blank detail", outcome("ok", json{{"verdict", "pass"}, {"detail", " \t"}}), "pass", 0.0,
       "引擎说明"},
      {"capitals", outcome("ok", json{{"verdict", "PASS"}}), std::nullopt, 0, ""},
      {"other word", outcome("ok", json{{"verdict", "fail"}}), std::nullopt, 0, ""},
      {"not ok", outcome("unavailable", json{{"verdict", "pass"}}), std::nullopt, 0, ""},
      {"no result", outcome("ok", std::nullopt), std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = verdict_from_outcome(c.outcome);
    ASSERT_EQ(v ? std::optional(v->verdict) : std::nullopt, c.verdict);
    // Rows expecting no verdict end here; their confidence and detail are only fillers.
    if (!v) continue;
    EXPECT_EQ(v->confidence, c.confidence);
    EXPECT_EQ(v->detail, c.detail);
  }
}

// The mode is compared trimmed and without regard to case. Local mode is simulated even when the
// result says false, and so is an unknown mode; in edge mode only a boolean true in the result
// counts, not the text "true".
TEST(CheckPlanVerdicts, SimulationFlagByMode) {
  const auto with = [](json result) {
    return vision::inference_outcome_new("ok", "", std::move(result));
  };
  EXPECT_TRUE(is_simulated_check(" Local ", with({{"simulation", false}})));
  EXPECT_TRUE(is_simulated_check("anything", with({})));
  EXPECT_TRUE(is_simulated_check("EDGE", with({{"simulation", true}})));
  EXPECT_FALSE(is_simulated_check("edge", with({{"simulation", false}})));
  EXPECT_FALSE(is_simulated_check("edge", with({{"simulation", "true"}})));
  EXPECT_FALSE(is_simulated_check("edge", with({})));
}

TEST(CheckPlanDocuments, EventRowAndContextBytes) {
  const auto plan = parse_check_plan(plan_row("p1"));
  ASSERT_TRUE(plan);
  // 1714550400 is 2024-05-01 08:00:00 UTC; the 5 ms on top show that the fraction is written as
  // three digits, ".005".
  const SysTime now = SysTime{} + std::chrono::seconds(1714550400) + std::chrono::milliseconds(5);
  // The whole text is compared, so the order of the keys is part of what is checked.
  EXPECT_EQ(base::dump_json(check_event_row(*plan, "warn", 0.55, "说明", true, now)),
            R"({"event_at":"2024-05-01T08:00:00.005+00:00","event_type":"ai",)"
            R"("organization_id":"org-1","payload":{"check":"label","confidence":0.55,)"
            R"("detail":"说明","plan_id":"p1","simulation":true,"verdict":"warn"},)"
            R"("window_id":"win-p1"})");
  EXPECT_EQ(check_context_json(*plan),
            R"({"check":"label","expected":{"total_qty":1},"trigger":"after_pack",)"
            R"("window_id":"win-p1"})");
}

// A bound station with its camera on st-1 and a white preview snapshot available on demand.
class CheckPlanPass : public SyncFixture {
 protected:
  // cam-1 and cam-2 belong to different stations and cam-x to none, which lets a test switch
  // cameras by changing section_.camera_id alone. The segment directory is handed to the coroutine
  // as a parameter because parameters live in its frame, whereas captures live only in the lambda
  // object.
  CheckPlanPass() {
    fake_.put_rows("pack_cameras", json::array({{{"id", "cam-1"}, {"station_id", "st-1"}},
                                                {{"id", "cam-2"}, {"station_id", "st-2"}},
                                                {{"id", "cam-x"}, {"station_id", nullptr}}}));
    fake_.create_table("pack_video_check_plans");
    fake_.create_table("pack_video_events");
    runtime_.block_on(
        [](CratescopeState& s, std::filesystem::path d) -> boost::asio::awaitable<void> {
          *co_await s.current_segments_dir.write() = std::move(d);
        }(*state_, dir()));
  }

  // Writes one white frame as snapshot.jpg into the segment directory. A failing ASSERT leaves
  // only this helper, so the calling test goes on without a picture.
  void put_snapshot() {
    const auto r = rt::run_capture(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "color=white:size=320x240", "-frames:v", "1", "-y", (dir() / "snapshot.jpg").string()},
        std::chrono::seconds(60));
    ASSERT_TRUE(r && r->status.success());
  }
  void plans_pass() { runtime_.block_on(run_check_plans(client_, section_, *state_, dir())); }

  // An unknown id gives null, and looking up "status" in that gives null again, so a missing row
  // shows up as a failed comparison.
  json plan(const std::string& id) const {
    for (const json& r : fake_.rows("pack_video_check_plans")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  // The time `age` before now_, cut down to whole seconds, so a plan can lie up to a second
  // earlier than asked.
  std::string at_age(std::chrono::seconds age) const {
    return base::rfc3339_utc(std::chrono::floor<std::chrono::seconds>(now_ - age));
  }
};

// Not even the camera row is asked for; the log line is the only trace of the pass.
TEST_F(CheckPlanPass, BlankCameraSendsNothing) {
  section_.camera_id = "  ";
  plans_pass();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(log_.count("cratescope: 本站未登记相机（camera_id 为空），本轮跳过检查计划"));
}

// The camera's station is looked up once and kept with the camera id it belongs to. A second pass
// with the same id reuses it, another id replaces it, and a camera without a station leaves the
// kept pair alone.
TEST_F(CheckPlanPass, StationCacheReusedReplacedAndKept) {
  section_.camera_id = " cam-1 ";
  plans_pass();
  plans_pass();
  ASSERT_EQ(sent("GET", "/rest/v1/pack_cameras").size(), 1u);
  EXPECT_EQ(sent("GET", "/rest/v1/pack_cameras")[0].query("id"), "eq.cam-1");
  const auto pulls = sent("GET", "/rest/v1/pack_video_check_plans");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].query("station_id"), "eq.st-1");

  section_.camera_id = "cam-2";
  plans_pass();
  EXPECT_EQ(sent("GET", "/rest/v1/pack_cameras").size(), 2u);
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_check_plans").back().query("station_id"), "eq.st-2");

  section_.camera_id = "cam-x";  // no station: the cached pair stays
  plans_pass();
  EXPECT_TRUE(log_.count("cratescope: 相机 cam-x 未绑定打包台，本轮跳过检查计划"));
  const auto cache = runtime_.block_on(
      [](CratescopeState& s) -> boost::asio::awaitable<std::optional<StationBinding>> {
        co_return *co_await s.station_binding_cache.write();
      }(*state_));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->camera_id, "cam-2");
  // Two pulls for cam-1 and one for cam-2 make three, so the pass for cam-x pulled no plans.
  EXPECT_EQ(sent("GET", "/rest/v1/pack_video_check_plans").size(), 3u);
}

TEST_F(CheckPlanPass, FiveOldestPendingAreTakenAndUnparsableStayPending) {
  json rows = json::array();
  for (int i = 0; i < 6; ++i) {
    // Ages run from 600 s for p0 down to 595 s for p5, so p0 is the oldest and p5 falls outside
    // the first five.
    auto r = plan_row("p" + std::to_string(i), at_age(std::chrono::seconds(600 - i)));
    // With this trigger the preview snapshot is judged, so no recorded segment is needed here.
    r["trigger_point"] = "before_seal";
    rows.push_back(r);
  }
  // Spoils the oldest row: it still takes one of the five places, which leaves four plans to carry
  // out.
  rows[0]["check_kind"] = nullptr;
  fake_.put_rows("pack_video_check_plans", rows);
  put_snapshot();
  plans_pass();
  // p0 is pulled but never claimed; p1..p4 are judged from the snapshot; p5 waits.
  EXPECT_EQ(plan("p0")["status"], "pending");
  for (const char* id : {"p1", "p2", "p3", "p4"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(plan(id)["status"], "done");
    EXPECT_EQ(plan(id)["claimed_by"], "hub-1");
  }
  EXPECT_EQ(plan("p5")["status"], "pending");
  // Two writes for each of the four plans, the claim and the result: 4 x 2 = 8.
  EXPECT_EQ(sent("PATCH", "/rest/v1/pack_video_check_plans").size(), 8u);
  const json events = fake_.rows("pack_video_events");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["payload"]["plan_id"], "p1");
  EXPECT_EQ(events[0]["payload"]["simulation"], true);
  EXPECT_EQ(events[0]["payload"]["verdict"], "pass");  // a white picture carries a label
  EXPECT_EQ(plan("p1")["result_event_id"], events[0]["id"]);
  const auto claim = json::parse(sent("PATCH", "/rest/v1/pack_video_check_plans")[0].body);
  EXPECT_EQ(claim["status"], "claimed");
  EXPECT_TRUE(claim["updated_at"].is_string());
  // Both writes name the status they expect to find. A claim thus changes only a row that is still
  // pending, and a result only one that is claimed.
  EXPECT_EQ(sent("PATCH", "/rest/v1/pack_video_check_plans")[0].query("status"), "eq.pending");
  EXPECT_EQ(sent("PATCH", "/rest/v1/pack_video_check_plans")[1].query("status"), "eq.claimed");

  // Only p0 and p5 are still pending now, so p5 gets its turn although p0 is pulled again.
  plans_pass();
  EXPECT_EQ(plan("p0")["status"], "pending");
  EXPECT_EQ(plan("p5")["status"], "done");
}

// An empty list in answer to the claim means that no row was changed, as when another station was
// faster. The pass must then leave the plan alone: no second write, no event and no log line about
// it.
TEST_F(CheckPlanPass, LostClaimDoesNothingMore) {
  fake_.put_rows("pack_video_check_plans", json::array({plan_row("p1")}));
  fake_.script(
      {.method = "PATCH", .target_prefix = "/rest/v1/pack_video_check_plans", .body = "[]"});
  plans_pass();
  EXPECT_EQ(sent("PATCH", "/rest/v1/pack_video_check_plans").size(), 1u);
  EXPECT_TRUE(sent("POST", "/rest/v1/pack_video_events").empty());
  EXPECT_FALSE(log_.count("检查计划 p1"));
}

// Plans with the default trigger take their picture from the recording at the moment they were
// created. A plan 99 s old falls 1 s into the segment that starts 100 s ago, while one 500 s old
// has no segment to fall into. A row without created_at still parses and is claimed, and fails
// only when the frame is looked for.
TEST_F(CheckPlanPass, RecordedFrameAtThePlanMoment) {
  real(std::chrono::seconds(100), 2, std::chrono::seconds(60));
  // Inside the segment (offset 1 s of a 2 s clip), and before every segment.
  fake_.put_rows("pack_video_check_plans",
                 json::array({plan_row("in", at_age(std::chrono::seconds(99))),
                              plan_row("before", at_age(std::chrono::seconds(500))), [] {
                                auto r = plan_row("undated");
                                r.erase("created_at");
                                return r;
                              }()}));
  plans_pass();
  EXPECT_EQ(plan("in")["status"], "done");
  EXPECT_EQ(plan("before")["status"], "failed");
  EXPECT_EQ(plan("undated")["status"], "failed");
  EXPECT_TRUE(log_.count(
      "cratescope: 检查计划 "
      "before（label）执行失败：计划时刻的录像片段已不在本机（可能已被清理），没有可用画面"));
  EXPECT_TRUE(log_.count(
      "cratescope: 检查计划 undated（label）执行失败：检查计划缺少创建时间，无法定位录像帧"));
  // The claim is the first write for this plan, so the last one is the failure.
  const auto failed =
      json::parse(sent("PATCH", "/rest/v1/pack_video_check_plans?id=eq.before").back().body);
  // Fixes the size of the failure write: adding a field to it breaks this test.
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed["status"], "failed");
}

// With no snapshot.jpg in place, a before_seal plan falls back to the recorded frame at its
// creation time, using the same 1 s offset as above.
TEST_F(CheckPlanPass, BeforeSealWithoutSnapshotUsesTheRecording) {
  real(std::chrono::seconds(100), 2, std::chrono::seconds(60));
  auto row = plan_row("seal", at_age(std::chrono::seconds(99)));
  row["trigger_point"] = "before_seal";
  fake_.put_rows("pack_video_check_plans", json::array({row}));
  plans_pass();
  EXPECT_EQ(plan("seal")["status"], "done");
}

TEST_F(CheckPlanPass, UnavailableEngineFailsThePlan) {
  section_.inference_mode = "edge";
  section_.inference_endpoint = "";
  // The picture is there, so the plan gets past the frame step and the failure comes from the
  // engine, whose status and message end up in the log.
  put_snapshot();
  auto row = plan_row("p1");
  row["trigger_point"] = "before_seal";
  fake_.put_rows("pack_video_check_plans", json::array({row}));
  plans_pass();
  EXPECT_EQ(plan("p1")["status"], "failed");
  EXPECT_TRUE(
      log_.count("执行失败：推理引擎未给出结论（状态 unavailable）：还没有填写边缘推理盒子的地址"));
}

// The event is answered without an id, so there is nothing to store as result_event_id and the
// plan becomes neither done nor failed. Claims are filtered on pending, so a later pass does not
// take it up again.
TEST_F(CheckPlanPass, EventWithoutIdLeavesThePlanClaimed) {
  put_snapshot();
  auto row = plan_row("p1");
  row["trigger_point"] = "before_seal";
  fake_.put_rows("pack_video_check_plans", json::array({row}));
  fake_.script({.method = "POST",
                .target_prefix = "/rest/v1/pack_video_events",
                .body = R"([{"window_id":"w"}])"});
  plans_pass();
  EXPECT_EQ(plan("p1")["status"], "claimed");
  EXPECT_TRUE(
      log_.count("cratescope: 检查计划 p1 写结论事件未返回事件 id，计划保持 "
                 "claimed（只记本地，不置 failed）"));
}

}  // namespace
}  // namespace hub::recording::test
