/*
 * Turns queued cloud jobs of the mapped devices into claimed rows and local "failed" events. A
 * poll fetches up to 20 due rows, checks whether the warehouse of each is paused, patches the row
 * to "claimed" while it is still queued, and appends an event to the outbox in `dir`. The upload
 * runs last, so it also picks up the events just appended. Trouble with one job is logged and the
 * loop moves on, while an empty mapping or a failed job fetch ends the poll before the upload.
 */
#include "core/cloud/wes_poll.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/query_filter.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/http.hpp"
#include "core/wes/wes_channel.hpp"

namespace hub::cloud {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::http::encode_query_value;
using platform::http::Method;

constexpr std::string_view kJobsTable = "wes_device_jobs";
constexpr std::string_view kPausesTable = "wes_automation_pauses";

constexpr std::string_view kJobsFailed = "拉取 WES 设备任务失败（通道未就绪时可忽略）: {}";
constexpr std::string_view kPausesFailed =
    "查询 WES 人工降级总开关失败（fail-open 按未暂停放行）: {}";
constexpr std::string_view kPaused = "WES 任务 {} 所属仓已暂停自动化编排，本轮不领取";
constexpr std::string_view kClaimFailed = "领取 WES 任务 {} 失败: {}";
constexpr std::string_view kClaimLost = "WES 任务 {} 已被取消或抢走，跳过";
constexpr std::string_view kClaimWon = "领取 WES 任务 {} 成功（指令 {}）";
constexpr std::string_view kQueueFailed = "WES 任务 {} 失败回执入 outbox 失败: {}";

spdlog::logger& lg() { return log::get(kCloudLogTarget); }

// A missing key, a null and a value of another type all become the empty string, so the caller
// rejects a bad row with one emptiness test.
std::string text_column(const json& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "no text" apart from an empty text, because a pause row without a warehouse covers every
// job, while one with an empty text matches only jobs whose warehouse is also empty.
std::optional<std::string> optional_text(const json& row, std::string_view key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Fetches all pause rows of the organisation without filtering by warehouse, since rows with no
// warehouse must count too; wes_warehouse_paused does the matching. A failed query answers false,
// so the job goes ahead. The reference parameters must outlive the suspension, which holds because
// the caller awaits the result at once.
asio::awaitable<bool> warehouse_paused(const CloudClient& client,
                                       const std::optional<std::string>& warehouse_id) {
  const std::string table(kPausesTable);
  const std::string query = "?organization_id=eq." + encode_query_value(client.organization_id) +
                            "&select=warehouse_id,paused";
  const std::optional<json> no_body;
  CloudResult r = co_await rest_request(client, Method::Get, table, query, no_body);
  if (!r) {
    lg().warn(fmt::runtime(kPausesFailed), r.error());
    co_return false;
  }
  co_return wes_warehouse_paused(*r, warehouse_id);
}

// The hub id is written twice, with a "hub:" prefix in claimed_by and bare in hub_id. The clock is
// read separately for the two times, so they need not be equal.
json claim_body(std::string_view hub_row_id, std::int64_t attempts) {
  const std::string claimed_at = utc_now_rfc3339();
  const std::string updated_at = utc_now_rfc3339();
  return json{{"status", "claimed"},  {"claimed_by", "hub:" + std::string(hub_row_id)},
              {"hub_id", hub_row_id}, {"claimed_at", claimed_at},
              {"attempts", attempts}, {"updated_at", updated_at}};
}

}  // namespace

bool wes_warehouse_paused(const json& pauses, const std::optional<std::string>& warehouse_id) {
  if (!pauses.is_array()) return false;
  for (const json& row : pauses) {
    if (!row.is_object()) continue;
    auto paused = row.find("paused");
    if (paused == row.end() || !paused->is_boolean() || !paused->get<bool>()) continue;
    const std::optional<std::string> scope = optional_text(row, "warehouse_id");
    // From here a scope that is set must equal the job's warehouse. A row for "A" pauses a job of
    // "A", but not one of "B" nor one without a warehouse, since an empty optional never equals a
    // set one.
    if (!scope || scope == warehouse_id) return true;
  }
  return false;
}

std::int64_t wes_next_attempts(const json& row) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t attempts = 0;
  auto it = row.find("attempts");
  // The unsigned test comes first because is_number_integer is true for unsigned values as well. A
  // count of 2 gives 3, while one above the signed maximum leaves attempts at 0 and gives 1.
  if (it != row.end() && it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(kMax)) attempts = static_cast<std::int64_t>(v);
  } else if (it != row.end() && it->is_number_integer()) {
    attempts = it->get<std::int64_t>();
  }
  // The limit is tested before adding, since signed overflow is undefined behaviour.
  return attempts == kMax ? kMax : attempts + 1;
}

// Parameters are taken by value so that the coroutine frame owns them across every suspension.
asio::awaitable<void> poll_wes_device_jobs_in(std::filesystem::path dir, CloudClient client,
                                              DeviceMapping mapping, std::string hub_row_id,
                                              std::optional<WesIngestTarget> target) {
  std::vector<std::string> devices;
  for (const DeviceMappingEntry& entry : mapping) devices.push_back(entry.cloud_device_id);
  if (devices.empty()) co_return;

  const std::string now = utc_now_rfc3339();
  const std::string jobs_table(kJobsTable);
  // A job is due when not_before is null or no later than `now`. Higher priority comes first and,
  // within one priority, the older job, so the limit of 20 leaves the least urgent for a later
  // poll.
  const std::string jobs_query =
      "?organization_id=eq." + encode_query_value(client.organization_id) +
      "&status=eq.queued&device_id=in." + encode_in_list(devices) +
      "&or=(not_before.is.null,not_before.lte." + encode_query_value(now) +
      ")&order=priority.desc,created_at.asc&limit=20"
      "&select=id,device_id,instruction,warehouse_id,attempts";
  const std::optional<json> no_body;
  CloudResult jobs = co_await rest_request(client, Method::Get, jobs_table, jobs_query, no_body);
  if (!jobs) {
    lg().warn(fmt::runtime(kJobsFailed), jobs.error());
    co_return;
  }

  // Holds one answer per warehouse for this poll, with jobs lacking a warehouse sharing the
  // nullopt key: 20 jobs from two warehouses cost two queries. The false from a failed query is
  // kept too, and a switch flipped meanwhile is noticed at the next poll.
  std::map<std::optional<std::string>, bool> pause_cache;
  // A reply that is not an array becomes an empty list, so the loop is skipped but the upload
  // still runs.
  const json rows = jobs->is_array() ? std::move(*jobs) : json::array();
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    const std::string id = text_column(row, "id");
    const std::string device_id = text_column(row, "device_id");
    if (id.empty() || device_id.empty()) continue;
    const std::string instruction = text_column(row, "instruction");
    const std::optional<std::string> warehouse_id = optional_text(row, "warehouse_id");

    auto cached = pause_cache.find(warehouse_id);
    if (cached == pause_cache.end()) {
      const bool paused = co_await warehouse_paused(client, warehouse_id);
      cached = pause_cache.emplace(warehouse_id, paused).first;
    }
    if (cached->second) {
      lg().info(fmt::runtime(kPaused), id);
      continue;
    }

    // The status condition makes the claim exclusive: once a job is cancelled or taken by another
    // hub it no longer matches, and the patch changes no row.
    const std::string claim_query = "?id=eq." + encode_query_value(id) + "&status=eq.queued";
    const std::optional<json> body = claim_body(hub_row_id, wes_next_attempts(row));
    CloudResult claimed =
        co_await rest_request(client, Method::Patch, jobs_table, claim_query, body);
    if (!claimed) {
      lg().error(fmt::runtime(kClaimFailed), id, claimed.error());
      continue;
    }
    // The reply is expected to list the changed rows. An empty list means the claim was lost, and
    // any other shape is treated alike, so no event is written without proof of the claim.
    if (!claimed->is_array() || claimed->empty()) {
      lg().warn(fmt::runtime(kClaimLost), id);
      continue;
    }
    lg().info(fmt::runtime(kClaimWon), id, instruction);

    wes::NewWesEvent event{client.organization_id,
                           device_id,
                           id,
                           "failed",
                           json{{"instruction", instruction},
                                {"message", kWesNoExecutorMessage},
                                {"reason_code", "unknown"}},
                           utc_now_rfc3339()};
    // A failed append is logged and does not keep the remaining jobs from being handled.
    if (auto queued = wes::append_wes_event(dir, event); !queued) {
      lg().error(fmt::runtime(kQueueFailed), id, queued.error());
    }
  }
  // Reached even when nothing was claimed, which gives events left from earlier polls another try.
  co_await upload_wes_outbox_in(std::move(dir), std::move(client), std::move(target));
}

asio::awaitable<void> poll_wes_device_jobs(CloudClient client, DeviceMapping mapping,
                                           std::string hub_row_id,
                                           std::optional<WesIngestTarget> target) {
  co_await poll_wes_device_jobs_in(platform::hub_home_dir(), std::move(client), std::move(mapping),
                                   std::move(hub_row_id), std::move(target));
}

}  // namespace hub::cloud
