// The pull of queued print jobs: what no Realtime notification delivered.
#include <fmt/format.h>

#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_excerpt.hpp"
#include "core/cloud/print_job.hpp"
#include "core/cloud/print_job_texts.hpp"
#include "core/platform/http.hpp"

namespace hub::cloud {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

std::string pull_query(std::string_view organization_id, const DeviceMapping& mapping,
                       std::string_view columns) {
  std::string devices;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    if (i > 0) devices += ',';
    devices += http::encode_query_value(mapping[i].cloud_device_id);
  }
  std::string query = "?organization_id=eq.";
  query += http::encode_query_value(organization_id);
  query += "&status=eq.";
  query += kJobQueued;
  query += "&device_id=in.(";
  query += devices;
  query += ")&order=created_at.asc&select=";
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
  std::string table(kPrintJobsTable);
  std::string query = pull_query(client.organization_id, mapping, kPullColumns);
  auto rows =
      co_await rest_request(client, http::Method::Get, table, std::move(query), std::nullopt);
  if (!rows) {
    log::get("cloud").warn(fmt::runtime(kPullFallbackLog),
                           log::log_excerpt(rows.error(), kLogTextBytes));
    std::string older = pull_query(client.organization_id, mapping, kPullOlderColumns);
    rows = co_await rest_request(client, http::Method::Get, table, std::move(older), std::nullopt);
    if (!rows) {
      log::get("cloud").error(fmt::runtime(kPullFailedLog),
                              log::log_excerpt(rows.error(), kLogTextBytes));
      co_return;
    }
  }
  if (!rows->is_array()) co_return;
  json list = std::move(*rows);
  for (json& row : list) {
    json one = std::move(row);
    co_await run(client, mapping, std::move(one));
  }
}

}  // namespace hub::cloud
