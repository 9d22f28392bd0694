/*
 * Works through pending check plans by moving each row through pending, claimed and then done or
 * failed. run_check_plans finds the station bound to the camera, pulls that station's plans and
 * claims them one by one; judge_plan gets a picture and an inference verdict, and conclude_plan
 * stores the event and then closes the plan. Each status change goes through patch_plan, which
 * names the status it expects, so a row that has moved on is left alone. The station binding is
 * cached in the shared state between passes.
 */
#include "core/recording/check_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/base/api_base.hpp"
#include "core/base/json_util.hpp"
#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/base64.hpp"
#include "core/platform/http.hpp"
#include "core/recording/key_frame.hpp"
#include "core/recording/snapshot.hpp"

namespace hub::recording {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

spdlog::logger& lg() { return log::get("recording"); }

constexpr std::string_view kPlanColumns =
    "id,window_id,organization_id,station_id,shipment_id,check_kind,trigger_point,expected,"
    "created_at";

// Builds one equality filter: eq("id", "p1") gives "id=eq.p1". Only the value is encoded, so
// column has to be a name that needs no encoding.
std::string eq(std::string_view column, std::string_view value) {
  return fmt::format("{}=eq.{}", column, http::encode_query_value(value));
}

// The status filter makes this a compare-and-set: a plan that is no longer in expected_status
// matches no row. Since the changed rows are asked for in return, that case shows as an empty
// array and not as an error, and a caller that cares must look at the reply.
asio::awaitable<CratescopeResult> patch_plan(const CratescopeClient& client,
                                             const std::string& plan_id,
                                             std::string_view expected_status, json body) {
  std::string query = fmt::format("?{}&status=eq.{}", eq("id", plan_id), expected_status);
  auto reply = co_await cratescope_rest_request(
      client, http::Method::Patch, std::string(kCheckPlansTable), std::move(query),
      std::string("return=representation"), std::move(body));
  co_return reply;
}

// The untrimmed text of the first row's `member` when it is a string that is not blank.
std::optional<std::string> first_row_text(const json& reply, std::string_view member) {
  if (!reply.is_array() || reply.empty()) return std::nullopt;
  return base::json_nonblank_string(reply.front(), member);
}

// Keeps one binding, stored with the camera id it belongs to, so a changed camera misses the cache
// and is looked up again. Failures and unbound cameras are not cached; the next pass asks anew.
asio::awaitable<std::optional<std::string>> station_for_camera(const CratescopeClient& client,
                                                               CratescopeState& state,
                                                               const std::string& camera_id) {
  {
    // The guard's scope ends before the request below, so the cache is not locked while the
    // network is awaited. Two callers may then both ask, and the later one overwrites the binding.
    auto cache = co_await state.station_binding_cache.write();
    if (*cache && (*cache)->camera_id == camera_id) co_return (*cache)->station_id;
  }
  auto reply = co_await cratescope_rest_request(
      client, http::Method::Get, std::string(kPackCamerasTable),
      fmt::format("?{}&select=station_id", eq("id", camera_id)), std::nullopt, std::nullopt);
  if (!reply) {
    lg().warn("cratescope: 查询相机台位绑定失败（本轮跳过检查计划）：{}", reply.error());
    co_return std::nullopt;
  }
  auto station = first_row_text(*reply, "station_id");
  if (!station) {
    lg().warn("cratescope: 相机 {} 未绑定打包台，本轮跳过检查计划", camera_id);
    co_return std::nullopt;
  }
  {
    auto cache = co_await state.station_binding_cache.write();
    *cache = StationBinding{camera_id, *station};
  }
  co_return station;
}

// The JPEG picture of a claimed plan, or the text the run fails with.
asio::awaitable<std::expected<std::string, std::string>> plan_picture(
    const CheckPlan& plan, const base::CratescopeSection& section, CratescopeState& state,
    const std::filesystem::path& segment_dir, rt::Clock& clock, asio::thread_pool* pool) {
  // Only a before_seal plan may use the current snapshot. Without one, or with an empty one, it
  // falls through to the recording like the other triggers, and then needs created_at.
  if (plan.trigger_point == "before_seal") {
    auto snapshot = co_await read_snapshot_file(state);
    if (snapshot && !snapshot->jpeg.empty()) co_return std::move(snapshot->jpeg);
  }
  if (!plan.created_at) {
    co_return std::unexpected(std::string("检查计划缺少创建时间，无法定位录像帧"));
  }
  auto listing = list_segments_on(pool, segment_dir);
  const auto listed = co_await std::move(listing);
  const auto usable = usable_segments(listed, clock.system_now(), section.segment_seconds);
  // The search gives the segment covering the plan's moment and the position in it, both of which
  // the key frame extraction takes. It works on usable segments only, so a broken file is not
  // picked.
  const auto found = locate_segment_at(usable, *plan.created_at, section.segment_seconds);
  if (!found) {
    co_return std::unexpected(
        std::string("计划时刻的录像片段已不在本机（可能已被清理），没有可用画面"));
  }
  // The prefix keeps this tag apart from the bare row ids that serve_key_frames passes to the same
  // call.
  auto jpeg =
      co_await extract_key_frame(found->first.path.string(), "plan-" + plan.id, found->second);
  if (!jpeg) co_return std::unexpected("抽取检查画面失败：" + jpeg.error());
  if (jpeg->empty()) co_return std::unexpected(std::string("检查画面为空，没有可用画面"));
  co_return std::move(*jpeg);
}

// A verdict with the flag that tells whether it came from a simulated check; the event row carries
// both.
struct Judged {
  CheckVerdict verdict;
  bool simulation = false;
};

// Picture, inference and verdict in turn; the first step that fails ends it with a text for the
// log. It changes no plan row itself: run_check_plans marks the plan failed.
asio::awaitable<std::expected<Judged, std::string>> judge_plan(
    const CheckPlan& plan, const base::CratescopeSection& section, CratescopeState& state,
    const std::filesystem::path& segment_dir, rt::Clock& clock, asio::thread_pool* pool) {
  auto picture = co_await plan_picture(plan, section, state, segment_dir, clock, pool);
  if (!picture) co_return std::unexpected(std::move(picture.error()));
  vision::InferenceRequest request;
  request.image_base64 = platform::base64_encode(*picture);
  request.context = check_context_json(plan);
  picture->clear();
  vision::InferenceOutcome outcome;
  {
    // The engine lives for this one run, while outcome is declared outside the block because the
    // verdict and the simulation flag are read from it afterwards.
    auto engine =
        vision::create_inference_engine(section.inference_mode, section.inference_endpoint);
    outcome = co_await engine->run(std::move(request));
  }
  auto verdict = verdict_from_outcome(outcome);
  if (!verdict) {
    co_return std::unexpected(
        fmt::format("推理引擎未给出结论（状态 {}）：{}", outcome.status, outcome.message));
  }
  co_return Judged{std::move(*verdict), is_simulated_check(section.inference_mode, outcome)};
}

// The event is written before the plan is closed because the done row carries the event's id. A
// failed insert marks the plan failed; once the insert has succeeded, later trouble leaves the
// plan claimed.
asio::awaitable<void> conclude_plan(const CratescopeClient& client, const CheckPlan& plan,
                                    const Judged& judged, rt::Clock& clock) {
  json row = check_event_row(plan, judged.verdict.verdict, judged.verdict.confidence,
                             judged.verdict.detail, judged.simulation, clock.system_now());
  auto written =
      co_await cratescope_rest_request(client, http::Method::Post, std::string(kPackEventsTable),
                                       "", std::string("return=representation"), std::move(row));
  if (!written) {
    lg().warn("cratescope: 检查计划 {} 写结论事件失败：{}", plan.id, written.error());
    co_await mark_check_plan_failed(client, plan.id, clock);
    co_return;
  }
  const auto event_id = first_row_text(*written, "id");
  // The insert was accepted, so marking the plan failed would contradict an event that may exist.
  // The plan stays claimed, and run_check_plans does not take it up again, since it pulls pending
  // rows only.
  if (!event_id) {
    lg().warn(
        "cratescope: 检查计划 {} 写结论事件未返回事件 id，计划保持 claimed（只记本地，不置 "
        "failed）",
        plan.id);
    co_return;
  }
  json done = {{"status", "done"},
               {"result_event_id", *event_id},
               {"updated_at", base::rfc3339_utc(clock.system_now())}};
  auto marked = co_await patch_plan(client, plan.id, "claimed", std::move(done));
  if (!marked) {
    lg().warn("cratescope: 检查计划 {} 置 done 失败（事件 {} 已写）：{}", plan.id, *event_id,
              marked.error());
  }
}

}  // namespace

// The five members tested together are required, and a row lacking one, or holding it blank, gives
// nullopt. Station, shipment, expected and creation time may be absent.
std::optional<CheckPlan> parse_check_plan(const json& row) {
  auto id = base::json_nonblank_string(row, "id");
  auto window_id = base::json_nonblank_string(row, "window_id");
  auto organization_id = base::json_nonblank_string(row, "organization_id");
  auto check_kind = base::json_nonblank_string(row, "check_kind");
  auto trigger_point = base::json_nonblank_string(row, "trigger_point");
  if (!id || !window_id || !organization_id || !check_kind || !trigger_point) return std::nullopt;
  CheckPlan plan;
  plan.id = std::move(*id);
  plan.window_id = std::move(*window_id);
  plan.organization_id = std::move(*organization_id);
  plan.station_id = base::json_nonblank_string(row, "station_id");
  plan.shipment_id = base::json_nonblank_string(row, "shipment_id");
  plan.check_kind = std::move(*check_kind);
  plan.trigger_point = std::move(*trigger_point);
  // The required members were found, so row is an object here. An absent member keeps the default
  // empty object, while an explicit null is copied as null.
  if (const auto e = row.find("expected"); e != row.end()) plan.expected = *e;
  // A time that does not parse leaves created_at empty without rejecting the plan; only
  // plan_picture needs it, when it has to search the recording.
  if (const auto c = row.find("created_at"); c != row.end() && c->is_string()) {
    const auto t = base::parse_rfc3339(c->get_ref<const std::string&>(), true);
    if (t) plan.created_at = std::chrono::time_point_cast<SysTime::duration>(t->instant);
  }
  return plan;
}

// Accepts a verdict only from an "ok" outcome whose result object says exactly "pass" or "warn";
// anything else is nullopt, which judge_plan turns into a failure.
std::optional<CheckVerdict> verdict_from_outcome(const vision::InferenceOutcome& outcome) {
  if (outcome.status != "ok" || !outcome.result || !outcome.result->is_object()) {
    return std::nullopt;
  }
  const json& result = *outcome.result;
  const auto v = result.find("verdict");
  if (v == result.end() || !v->is_string()) return std::nullopt;
  const std::string& word = v->get_ref<const std::string&>();
  if (word != "pass" && word != "warn") return std::nullopt;
  CheckVerdict verdict;
  verdict.verdict = word;
  if (const auto c = result.find("confidence"); c != result.end() && c->is_number()) {
    // Brings the number into 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0. A missing or
    // non-numeric confidence stays 0 and does not void the verdict.
    verdict.confidence = std::clamp(c->get<double>(), 0.0, 1.0);
  }
  auto detail = base::json_nonblank_string(result, "detail");
  verdict.detail = detail ? std::move(*detail) : outcome.message;
  return verdict;
}

// Local mode counts as simulated whatever the engine says. In other modes the result must carry a
// boolean true; the string "true" does not count.
bool is_simulated_check(std::string_view inference_mode, const vision::InferenceOutcome& outcome) {
  if (vision::normalize_inference_mode(inference_mode) == "local") return true;
  if (!outcome.result || !outcome.result->is_object()) return false;
  const auto s = outcome.result->find("simulation");
  return s != outcome.result->end() && s->is_boolean() && s->get<bool>();
}

// event_at is the time of the conclusion, not the plan's creation time. plan_id in the payload
// leads from the event back to its plan, as result_event_id does the other way.
json check_event_row(const CheckPlan& plan, const std::string& verdict, double confidence,
                     const std::string& detail, bool simulation, SysTime now) {
  return {{"window_id", plan.window_id},
          {"organization_id", plan.organization_id},
          {"event_type", "ai"},
          {"event_at", base::rfc3339_utc(now)},
          {"payload",
           {{"simulation", simulation},
            {"check", plan.check_kind},
            {"verdict", verdict},
            {"confidence", confidence},
            {"detail", detail},
            {"plan_id", plan.id}}}};
}

std::string check_context_json(const CheckPlan& plan) {
  return base::dump_json({{"check", plan.check_kind},
                          {"expected", plan.expected},
                          {"trigger", plan.trigger_point},
                          {"window_id", plan.window_id}});
}

// Changes a claimed plan only, so a plan that is already done keeps its status. A failed request
// is logged and not repeated; the plan then stays claimed.
asio::awaitable<void> mark_check_plan_failed(const CratescopeClient& client, std::string plan_id,
                                             rt::Clock& clock) {
  json body = {{"status", "failed"}, {"updated_at", base::rfc3339_utc(clock.system_now())}};
  auto reply = co_await patch_plan(client, plan_id, "claimed", std::move(body));
  if (!reply) lg().warn("cratescope: 检查计划 {} 置 failed 失败：{}", plan_id, reply.error());
}

// The plans run one after another, and trouble with one moves on to the next. Trouble before the
// loop, such as no camera, no station or a failed pull, ends the pass with no plan touched.
asio::awaitable<void> run_check_plans(const CratescopeClient& client,
                                      base::CratescopeSection section, CratescopeState& state,
                                      std::filesystem::path segment_dir, rt::Clock& clock) {
  const std::string camera_id(base::trim_white_space(section.camera_id.value_or("")));
  if (camera_id.empty()) {
    lg().warn("cratescope: 本站未登记相机（camera_id 为空），本轮跳过检查计划");
    co_return;
  }
  const auto station = co_await station_for_camera(client, state, camera_id);
  if (!station) co_return;
  // Oldest first and five at most: with eight pending plans, the three newest wait for a later
  // pass.
  std::string query =
      "?" + eq("organization_id", client.organization_id()) + "&" + eq("station_id", *station) +
      "&status=eq.pending&order=created_at.asc&limit=5&select=" + std::string(kPlanColumns);
  auto pulled =
      co_await cratescope_rest_request(client, http::Method::Get, std::string(kCheckPlansTable),
                                       std::move(query), std::nullopt, std::nullopt);
  if (!pulled) {
    lg().warn("cratescope: 拉取检查计划失败（本轮跳过）：{}", pulled.error());
    co_return;
  }
  if (!pulled->is_array()) co_return;
  for (const json& row : *pulled) {
    const auto plan = parse_check_plan(row);
    if (!plan) continue;
    json claim = {{"status", "claimed"},
                  {"claimed_by", client.hub_id},
                  {"updated_at", base::rfc3339_utc(clock.system_now())}};
    // The claim comes before any inference, so that of several takers only the one whose change
    // hits the pending row does the work.
    auto claimed = co_await patch_plan(client, plan->id, "pending", std::move(claim));
    if (!claimed) {
      lg().warn("cratescope: 领取检查计划 {} 失败：{}", plan->id, claimed.error());
      continue;
    }
    // An empty array means that the filter matched nothing: the plan was no longer pending, so it
    // is skipped without a warning.
    if (!claimed->is_array() || claimed->empty()) continue;
    auto judged = co_await judge_plan(*plan, section, state, segment_dir, clock, client.cloud.pool);
    if (!judged) {
      lg().warn("cratescope: 检查计划 {}（{}）执行失败：{}", plan->id, plan->check_kind,
                judged.error());
      co_await mark_check_plan_failed(client, plan->id, clock);
      continue;
    }
    co_await conclude_plan(client, *plan, *judged, clock);
  }
}

}  // namespace hub::recording
