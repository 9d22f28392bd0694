// The pull of queued print jobs: what no Realtime notification delivered. Pages of rows without
// their documents, oldest first, each page resuming after the last row of the one before, so
// that a backlog of any size drains with every reply small.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/cloud/print_job.hpp"
#include "core/cloud/print_job_texts.hpp"
#include "core/cloud/query_filter.hpp"
#include "core/platform/http.hpp"

namespace hub::cloud {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

namespace {

spdlog::logger& lg() { return log::get("cloud"); }

const std::string* text_member(const json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<PullCursor> cursor_after(const json& row) {
  const std::string* created_at = text_member(row, "created_at");
  const std::string* id = text_member(row, "id");
  if (created_at == nullptr || id == nullptr) return std::nullopt;
  return PullCursor{*created_at, *id};
}

// One page with the full columns, else (logged) with the older set, which the rest of the pull
// then keeps to. None when that failed too (logged).
asio::awaitable<std::optional<json>> fetch_page(const CloudClient& client,
                                                const DeviceMapping& mapping, bool& older,
                                                const std::optional<PullCursor>& after) {
  const std::string table(kPrintJobsTable);
  if (!older) {
    std::string query = pull_query(client.organization_id, mapping, kPullColumns, after);
    auto rows =
        co_await rest_request(client, http::Method::Get, table, std::move(query), std::nullopt);
    if (rows) co_return std::move(*rows);
    lg().warn(fmt::runtime(kPullFallbackLog), log::log_excerpt(rows.error(), kLogTextBytes));
    older = true;
  }
  std::string query = pull_query(client.organization_id, mapping, kPullOlderColumns, after);
  auto rows =
      co_await rest_request(client, http::Method::Get, table, std::move(query), std::nullopt);
  if (rows) co_return std::move(*rows);
  lg().error(fmt::runtime(kPullFailedLog), log::log_excerpt(rows.error(), kLogTextBytes));
  co_return std::nullopt;
}

// A document job gets its document, read only while the row is still queued, so a job another
// hub took costs no transfer. None when it was taken meanwhile, or when the read failed (logged;
// the row stays queued for the next pull). A document past the reply cap can never be read:
// that job is failed, or every pull would fetch it again. Other rows pass unchanged.
asio::awaitable<std::optional<json>> with_document(const CloudClient& client, json row) {
  const std::string* kind = text_member(row, "job_kind");
  const std::string* id = text_member(row, "id");
  if (kind == nullptr || *kind != kDocumentJobKind || id == nullptr || id->empty()) co_return row;
  std::string query = "?id=eq.";
  query += http::encode_query_value(*id);
  query += "&status=eq.";
  query += kJobQueued;
  query += "&select=";
  query += kPullDocumentColumn;
  const std::string table(kPrintJobsTable);
  auto reply = co_await rest_request_detailed(client, http::Method::Get, table, std::move(query),
                                              std::nullopt);
  if (!reply && reply.error().transfer == http::Failure::BodyTooLarge) {
    std::string text = fmt::format(fmt::runtime(kDocumentTooLargeText), client.body_limit >> 20);
    co_await fail_unrunnable_print_job(client, *id, std::move(text));
    co_return std::nullopt;
  }
  if (!reply) {
    lg().warn(fmt::runtime(kPullDocumentFailedLog), log::log_excerpt(*id),
              log::log_excerpt(reply.error().text, kLogTextBytes));
    co_return std::nullopt;
  }
  if (!reply->is_array() || reply->empty() || !reply->front().is_object()) {
    lg().warn(fmt::runtime(kClaimRefusedLog), log::log_excerpt(*id));
    co_return std::nullopt;
  }
  json& fetched = reply->front();
  if (auto it = fetched.find(kPullDocumentColumn); it != fetched.end()) {
    row[std::string(kPullDocumentColumn)] = std::move(*it);
  }
  co_return row;
}

}  // namespace

std::string pull_query(std::string_view organization_id, const DeviceMapping& mapping,
                       std::string_view columns, const std::optional<PullCursor>& after) {
  std::vector<std::string> devices;
  devices.reserve(mapping.size());
  for (const DeviceMappingEntry& entry : mapping) devices.push_back(entry.cloud_device_id);
  std::string query = "?organization_id=eq.";
  query += http::encode_query_value(organization_id);
  query += "&status=eq.";
  query += kJobQueued;
  query += "&device_id=in.";
  query += encode_in_list(devices);
  if (after) {
    // Rows created at the same moment (one insert of many) are told apart by their id.
    const std::string at = quote_filter_value(after->created_at);
    query += "&or=(created_at.gt." + at + ",and(created_at.eq." + at + ",id.gt." +
             quote_filter_value(after->id) + "))";
  }
  query += "&order=created_at.asc,id.asc&limit=";
  query += std::to_string(kPullPageRows);
  query += "&select=";
  query += columns;
  return query;
}

asio::awaitable<void> pull_queued_print_jobs(const PrintJobEnv& env, CloudClient client,
                                             DeviceMapping mapping) {
  const PrintJobEnv* at = &env;
  PrintJobRunner run = [at](CloudClient c, DeviceMapping m, json row) {
    return execute_print_job(*at, std::move(c), std::move(m), std::move(row));
  };
  co_await pull_queued_print_jobs(std::move(client), std::move(mapping), std::move(run));
}

asio::awaitable<void> pull_queued_print_jobs(CloudClient client, DeviceMapping mapping,
                                             PrintJobRunner run) {
  if (mapping.empty()) co_return;
  bool older = false;
  std::optional<PullCursor> after;
  for (;;) {
    std::optional<json> page = co_await fetch_page(client, mapping, older, after);
    if (!page || !page->is_array()) co_return;
    json list = std::move(*page);
    const bool full = list.size() >= kPullPageRows;
    std::optional<PullCursor> next = list.empty() ? std::nullopt : cursor_after(list.back());
    for (json& row : list) {
      std::optional<json> ready = co_await with_document(client, std::move(row));
      if (ready) co_await run(client, mapping, std::move(*ready));
    }
    // A page that did not move the cursor on (a peer ignoring it) ends the pull, as a short
    // page does; the next pull starts over.
    const bool moved =
        next && (!after || next->created_at != after->created_at || next->id != after->id);
    if (!full || !moved) co_return;
    after = std::move(next);
  }
}

}  // namespace hub::cloud
