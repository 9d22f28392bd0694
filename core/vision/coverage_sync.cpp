/*
 * Builds one worker plan per usable camera row by joining it with warehouse settings and primary
 * coverage rows pulled from the cloud, hands the full list to the reconciler and then uploads
 * events. Ids are queried in bounded runs, and a run that fails is logged and treated as having
 * returned no rows, so planning goes on with fallbacks. With vision off, an empty list is
 * reconciled and no request is made.
 */
#include "core/vision/coverage_sync.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "core/base/json_util.hpp"
#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/camera/camera_rows.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/query_filter.hpp"
#include "core/platform/http.hpp"
#include "core/vision/cloud_vision_texts.hpp"
#include "core/vision/detect_worker.hpp"
#include "core/vision/event_upload.hpp"
#include "core/vision/warehouse_schedule.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
using base::json_string;
using nlohmann::json;
using platform::http::encode_query_value;

constexpr std::string_view kSettingsTable = "vision_warehouse_settings";
constexpr std::string_view kCoverageTable = "vision_coverage";
constexpr std::string_view kSettingsSelect =
    "&select=warehouse_id,timezone,closed_windows,exemptions,updated_at";
// Only coverage rows without an end are asked for. The limit applies to each run's request, not to
// all cameras together.
constexpr std::string_view kCoverageSelect =
    "&effective_to=is.null&select=camera_id,target_kind,target_ref,role&limit=1000";

spdlog::logger& lg() { return log::get(cloud::kCloudLogTarget); }

struct Binding {
  std::string kind;
  std::string ref;
};

using SettingsMap = std::map<std::string, json, std::less<>>;
using CoverageMap = std::map<std::string, Binding, std::less<>>;

// Both queries filter on the organisation and one run of ids; every value is encoded and the
// ids are quoted list elements, so no id can widen or end the filter.
std::string run_query(std::string_view organization_id, std::string_view column,
                      std::span<const std::string> ids, std::string_view rest) {
  // The column and the trailing text go in unencoded, so callers must pass fixed query text there.
  return "?organization_id=eq." + encode_query_value(organization_id) + "&" + std::string(column) +
         "=in." + cloud::encode_in_list(ids) + std::string(rest);
}

// The runs of at most kCoverageIdRun ids, in order.
std::vector<std::span<const std::string>> id_runs(const std::vector<std::string>& ids) {
  std::vector<std::span<const std::string>> runs;
  // With a run size of 100, for example, 250 ids give spans of 100, 100 and 50. No ids give no
  // runs and therefore no request. The spans point into the given vector, which must outlive them.
  for (std::size_t at = 0; at < ids.size(); at += kCoverageIdRun) {
    runs.emplace_back(ids.data() + at, std::min(kCoverageIdRun, ids.size() - at));
  }
  return runs;
}

// Recognises a missing table by either of two error wordings; the second needs both of its parts.
// The coverage pull uses this to log at debug level instead of warning.
bool table_missing(std::string_view error) {
  return error.find("Could not find the table") != std::string_view::npos ||
         (error.find("relation") != std::string_view::npos &&
          error.find("does not exist") != std::string_view::npos);
}

// One GET per run of ids, in order; each run's result as it came.
asio::awaitable<std::vector<cloud::CloudResult>> pull_in_runs(
    const cloud::CloudClient& client, std::string_view table, std::string_view organization_id,
    std::string_view column, const std::vector<std::string>& ids, std::string_view rest) {
  std::vector<cloud::CloudResult> results;
  for (std::span<const std::string> run : id_runs(ids)) {
    std::string query = run_query(organization_id, column, run, rest);
    // Runs are requested one after another, and a failed one does not stop those that follow.
    auto reply = co_await cloud::rest_request(client, platform::http::Method::Get,
                                              std::string(table), std::move(query), std::nullopt);
    results.push_back(std::move(reply));
  }
  co_return results;
}

SettingsMap settings_map(std::vector<cloud::CloudResult> replies) {
  SettingsMap settings;
  for (cloud::CloudResult& reply : replies) {
    if (!reply) {
      lg().debug(fmt::runtime(kSettingsNotReady), reply.error());
      continue;
    }
    if (!reply->is_array()) continue;
    for (json& item : *reply) {
      // The id is read before the item is moved into the map. If a warehouse appears twice, the
      // later row wins.
      if (auto id = json_string(item, "warehouse_id")) settings[*id] = std::move(item);
    }
  }
  return settings;
}

CoverageMap coverage_map(const std::vector<cloud::CloudResult>& replies) {
  CoverageMap coverage;
  for (const cloud::CloudResult& reply : replies) {
    if (!reply) {
      if (table_missing(reply.error())) {
        lg().debug(fmt::runtime(kCoverageNotReady), reply.error());
      } else {
        lg().warn(fmt::runtime(kCoveragePullFailed), reply.error());
      }
      continue;
    }
    if (!reply->is_array()) continue;
    for (const json& item : *reply) {
      if (json_string(item, "role") != "primary") continue;
      auto camera = json_string(item, "camera_id");
      auto kind = json_string(item, "target_kind");
      auto ref = json_string(item, "target_ref");
      // A row missing any of the three texts is skipped, and a later primary row for the same
      // camera replaces the earlier one.
      if (camera && kind && ref) coverage[*camera] = Binding{std::move(*kind), std::move(*ref)};
    }
  }
  return coverage;
}

// The member's compact text, empty when it is absent.
std::string member_text(const json& row, const char* name) {
  // A member that is present but null gives "null" while an absent one gives an empty text, so the
  // two lead to different fingerprint input.
  auto it = row.find(name);
  return it == row.end() ? std::string() : base::dump_json(*it);
}

// A schedule list: the camera's own when it is a non-empty array, else the warehouse's member
// as it stands, else none.
json schedule_list(const json& detect_config, const json* settings, const char* name) {
  if (detect_config.is_object()) {
    auto own = detect_config.find(name);
    // An empty array counts as not set: a camera with [] takes the warehouse's list and cannot use
    // it to cancel that list.
    if (own != detect_config.end() && own->is_array() && !own->empty()) return *own;
  }
  if (settings != nullptr) {
    if (auto it = settings->find(name); it != settings->end()) return *it;
  }
  return json::array();
}

// A coverage row wins over the row's own station, and the station over the zone. With none of them
// the camera has no binding.
std::optional<Binding> binding_of(const json& row, const std::string& id,
                                  const CoverageMap& coverage) {
  if (auto it = coverage.find(id); it != coverage.end()) return it->second;
  if (auto station = json_string(row, "station_id")) {
    return Binding{"packing_station", std::move(*station)};
  }
  if (auto zone = json_string(row, "zone_id")) return Binding{"zone", std::move(*zone)};
  return std::nullopt;
}

std::optional<WorkerPlan> plan_of(const json& row, const cloud::CloudContext& ctx,
                                  const SettingsMap& settings, const CoverageMap& coverage) {
  auto id = json_string(row, "id");
  if (!id || json_string(row, "status") == "disabled") return std::nullopt;

  WorkerPlan plan;
  plan.camera_id = *id;
  plan.organization_id = ctx.organization_id;
  // The value is kept even if it is not an object; schedule_list checks the type before looking
  // inside.
  plan.detector_settings = row.contains("detect_config") ? row.at("detect_config") : json::object();

  plan.warehouse_id = json_string(row, "warehouse_id");
  // Points into the settings map, which the caller keeps alive and unchanged while plans are
  // built. It stays null when the row names no warehouse or its settings did not arrive.
  const json* warehouse = nullptr;
  if (plan.warehouse_id) {
    if (auto it = settings.find(*plan.warehouse_id); it != settings.end()) {
      warehouse = &it->second;
    }
  }
  // UTC applies both without warehouse settings and when they hold no timezone text.
  const std::string timezone =
      (warehouse ? json_string(*warehouse, "timezone") : std::nullopt).value_or("UTC");
  plan.schedule = parse_warehouse_schedule(
      schedule_list(plan.detector_settings, warehouse, "closed_windows"),
      schedule_list(plan.detector_settings, warehouse, "exemptions"), timezone);

  const std::optional<Binding> binding = binding_of(row, *id, coverage);
  // Without a binding both target fields stay unset, and the camera still gets a plan.
  if (binding) {
    plan.target_kind = binding->kind;
    plan.target_ref = binding->ref;
  }
  std::string settings_text;
  if (warehouse) {
    settings_text =
        member_text(*warehouse, "timezone") + "|" + member_text(*warehouse, "closed_windows") +
        "|" + member_text(*warehouse, "exemptions") + "|" + member_text(*warehouse, "updated_at");
  }
  // Covers the detector settings, the warehouse's schedule members and the target. The warehouse's
  // updated_at is included, so a touched settings row changes the input even if its schedule is
  // the same. Name, label, hub id and recorder key are left out, so changing only those keeps the
  // fingerprint.
  plan.fingerprint =
      fnv1a_fingerprint({base::dump_json(plan.detector_settings), settings_text,
                         plan.target_kind.value_or(""), plan.target_ref.value_or("")});

  auto name = json_string(row, "name");
  plan.camera_name = name.value_or("");
  // A missing or empty name falls back to the point kind, which may itself be absent.
  if (name && !name->empty()) {
    plan.point_label = name;
  } else {
    plan.point_label = json_string(row, "point_kind");
  }
  if (ctx.hub_row_id && !ctx.hub_row_id->empty()) plan.hub_id = ctx.hub_row_id;
  if (auto host = json_string(row, "nvr_host"); host && !host->empty()) {
    // Cameras with the same host get the same key: host "rec-a" gives "nvr:rec-a" for each of its
    // channels.
    plan.nvr_key = "nvr:" + *host;
  }
  return plan;
}

asio::awaitable<void> reconcile(const CoverageEnv& env, std::vector<WorkerPlan> plans) {
  // A reconciler supplied in the environment replaces the default one, which also needs the worker
  // registry.
  if (env.reconcile) {
    co_await env.reconcile(std::move(plans), env.detect);
  } else {
    co_await reconcile_detect_workers(std::move(plans), env.detect, env.workers);
  }
}

}  // namespace

std::vector<std::string> collect_row_ids(const json& rows) {
  std::vector<std::string> ids;
  if (!rows.is_array()) return ids;
  for (const json& row : rows) {
    if (auto id = json_string(row, "id")) ids.push_back(std::move(*id));
  }
  return ids;
}

std::vector<std::string> collect_row_warehouse_ids(const json& rows) {
  std::vector<std::string> ids;
  if (!rows.is_array()) return ids;
  std::set<std::string, std::less<>> seen;
  for (const json& row : rows) {
    auto id = json_string(row, "warehouse_id");
    // The set receives a copy before the id is moved out. First-seen order is kept: A, B, A gives
    // A, B.
    if (id && !id->empty() && seen.insert(*id).second) ids.push_back(std::move(*id));
  }
  return ids;
}

asio::awaitable<void> sync_vision_coverage(CoverageEnv env, cloud::CloudClient client,
                                           cloud::CloudContext ctx, json cameras,
                                           bool vision_enabled) {
  if (!vision_enabled) {
    // The empty list tells the reconciler that no camera is wanted; returning without it would
    // leave the previous plans in force.
    std::vector<WorkerPlan> none;
    co_await reconcile(env, std::move(none));
    co_return;
  }
  // A reply that is not an array returns before reconciling, so it is not mistaken for a hub
  // without cameras.
  if (!cameras.is_array()) co_return;

  const std::vector<std::string> warehouse_ids = collect_row_warehouse_ids(cameras);
  auto settings_replies = co_await pull_in_runs(client, kSettingsTable, ctx.organization_id,
                                                "warehouse_id", warehouse_ids, kSettingsSelect);
  const SettingsMap settings = settings_map(std::move(settings_replies));
  const std::vector<std::string> camera_ids = collect_row_ids(cameras);
  auto coverage_replies = co_await pull_in_runs(client, kCoverageTable, ctx.organization_id,
                                                "camera_id", camera_ids, kCoverageSelect);
  const CoverageMap coverage = coverage_map(coverage_replies);

  std::vector<WorkerPlan> plans;
  for (const json& row : cameras) {
    if (auto plan = plan_of(row, ctx, settings, coverage)) plans.push_back(std::move(*plan));
  }
  co_await reconcile(env, std::move(plans));

  // Runs after the workers are reconciled, and takes over the client and context because nothing
  // below needs them.
  co_await upload_vision_events(env.detect, std::move(client), std::move(ctx));
}

CoverageSync coverage_sync(CoverageEnv env) {
  return [env = std::move(env)](cloud::CloudClient client, cloud::CloudContext ctx, json cameras,
                                bool vision_enabled) {
    // The environment is copied into each call, so the running coroutine does not depend on the
    // lambda staying alive.
    return sync_vision_coverage(env, std::move(client), std::move(ctx), std::move(cameras),
                                vision_enabled);
  };
}

}  // namespace hub::vision
