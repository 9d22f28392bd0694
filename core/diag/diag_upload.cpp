#include "core/diag/diag_upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "core/base/api_base.hpp"
#include "core/base/log.hpp"
#include "core/base/loop_pass.hpp"
#include "core/base/version.hpp"
#include "core/diag/bundle_poll.hpp"
#include "core/diag/diag_files.hpp"
#include "core/diag/diag_state.hpp"
#include "core/diag/event_queue.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/http_status.hpp"
#include "core/platform/http_text.hpp"
#include "core/platform/utf8.hpp"
#include "core/rt/blocking.hpp"

namespace hub::diag {
namespace {

using nlohmann::json;
namespace http = platform::http;

spdlog::logger& lg() { return log::get("diag"); }

std::atomic<bool> g_reporting_off{false};

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json event_object(const StoredDiagEvent& e) {
  json o = {{"brand", e.brand}, {"deviceSeq", e.seq},   {"hub_version", e.hub_version},
            {"level", e.level}, {"message", e.message}, {"occurredAt", e.occurred_at},
            {"os", e.os},       {"step", e.step}};
  if (e.device_id) o["deviceKey"] = *e.device_id;
  if (e.error_code) o["errorCode"] = *e.error_code;
  if (e.job_id) o["jobId"] = *e.job_id;
  if (e.printer) {
    json p = {{"name", e.printer->name}};
    if (e.printer->connection) p["connection"] = *e.printer->connection;
    if (e.printer->model) p["model"] = *e.printer->model;
    o["printer"] = std::move(p);
  }
  return o;
}

json rollup_object(const DiagDailyCounts& row) {
  return {{"date", row.date},
          {"device_id", row.device_key},
          {"failed", row.failed},
          {"kind", "daily_rollup"},
          {"ok", row.ok}};
}

const json* array_member(const json& receipt, std::string_view key) {
  if (!receipt.is_object()) return nullptr;
  auto it = receipt.find(key);
  if (it == receipt.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

bool diag_reporting_switched_off() { return g_reporting_off.load(); }
void switch_diag_reporting_off() { g_reporting_off.store(true); }
void reset_diag_reporting_switch_for_tests() { g_reporting_off.store(false); }

std::optional<DiagUploadTarget> diag_upload_target_of(const base::HubConfig& config) {
  const base::CloudSection& cloud = config.cloud;
  if (!cloud.enabled || !cloud.api_base) return std::nullopt;
  std::optional<std::string> api_base = base::validate_api_base(*cloud.api_base);
  if (!api_base || cloud.supabase_anon_key.empty() || cloud.organization_id.empty()) {
    return std::nullopt;
  }
  return DiagUploadTarget{std::move(*api_base), cloud.supabase_anon_key, cloud.organization_id,
                          config.hub.hub_id,    diag_brand(config),      cloud.hub_row_id};
}

boost::asio::awaitable<std::optional<DiagUploadTarget>> load_diag_upload_target(
    base::ConfigStore& config) {
  if (diag_reporting_switched_off()) co_return std::nullopt;
  auto guard = co_await config.read();
  co_return diag_upload_target_of(*guard);
}

std::expected<http::Headers, std::string> diag_request_headers(const DiagUploadTarget& target) {
  const std::string hub_id =
      target.hub_row_id && !target.hub_row_id->empty() ? *target.hub_row_id : target.hub_id;
  // Refused outright: a request without the credential is useless.
  if (!http::is_valid_header_value(target.anon_key.reveal())) {
    return std::unexpected("匿名密钥含有请求头不能携带的字符");
  }
  http::Headers headers{{"Authorization", "Bearer " + target.anon_key.reveal()},
                        {"Content-Type", "application/json"}};
  // The body names the hub as well, so a request without the header still gets through.
  if (http::is_valid_header_value(hub_id)) headers.push_back({"x-hub-id", hub_id});
  return headers;
}

std::expected<http::Client, std::string> new_diag_http_client() {
  try {
    http::ClientOptions options;
    options.time_limit = kDiagRequestTimeLimit;
    return http::Client::create(options);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("HTTP 客户端创建失败: {}", e.what()));
  }
}

json build_diag_upload_payload(const DiagUploadTarget& target,
                               const std::vector<StoredDiagEvent>& events,
                               const std::vector<DiagDailyCounts>& rollups) {
  json event_list = json::array();
  for (const StoredDiagEvent& e : events) event_list.push_back(event_object(e));
  json rollup_list = json::array();
  for (const DiagDailyCounts& row : rollups) rollup_list.push_back(rollup_object(row));
  json body = {{"brand", target.brand},
               {"events", std::move(event_list)},
               {"hub_local_id", target.hub_id},
               {"hub_version", std::string(base::kHubVersion)},
               {"organization_id", target.organization_id},
               {"os", std::string(platform::kHubPlatform)},
               {"rollups", std::move(rollup_list)}};
  if (target.hub_row_id && !target.hub_row_id->empty()) body["hub_row_id"] = *target.hub_row_id;
  return body;
}

std::vector<DiagDailyCounts> pending_daily_rollups(const std::filesystem::path& home,
                                                   std::string_view today) {
  DiagStateFile state;
  {
    const auto lock = lock_diag_files();
    state = load_diag_state(home);
  }
  std::vector<DiagDailyCounts> out;
  for (DiagDailyCounts& row : state.daily) {
    if (row.date < today) out.push_back(std::move(row));
  }
  return out;
}

std::expected<RemovedRollups, std::string> remove_acked_rollups(
    const std::filesystem::path& home, const std::vector<RollupKey>& keys) {
  if (keys.empty()) return RemovedRollups{};
  const auto lock = lock_diag_files();
  DiagStateFile state = load_diag_state(home);
  RemovedRollups counts{state.daily.size(), state.daily.size()};
  std::erase_if(state.daily, [&](const DiagDailyCounts& row) {
    return std::ranges::any_of(keys, [&](const RollupKey& k) {
      return k.date == row.date && k.device_key == row.device_key;
    });
  });
  if (auto saved = save_diag_state(home, state); !saved) return std::unexpected(saved.error());
  counts.left = state.daily.size();
  return counts;
}

std::optional<std::vector<std::uint64_t>> receipt_seqs(const json& receipt, std::string_view key) {
  const json* list = array_member(receipt, key);
  if (list == nullptr) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const json& v : *list) {
    if (v.is_number_unsigned()) out.push_back(v.get<std::uint64_t>());
  }
  return out;
}

std::optional<std::vector<RollupKey>> receipt_rollup_keys(const json& receipt,
                                                          std::string_view key) {
  const json* list = array_member(receipt, key);
  if (list == nullptr) return std::nullopt;
  std::vector<RollupKey> out;
  for (const json& v : *list) {
    if (!v.is_object()) continue;
    auto date = v.find("date");
    if (date == v.end() || !date->is_string()) continue;
    auto device = v.find("device_key");
    if (device == v.end()) device = v.find("deviceKey");
    out.push_back({date->get<std::string>(),
                   device != v.end() && device->is_string() ? device->get<std::string>() : ""});
  }
  return out;
}

boost::asio::awaitable<std::expected<http::Response, DiagSendError>> send_diag_request(
    DiagLink& link, const DiagUploadTarget& target, http::Method method, std::string path,
    std::optional<std::string> body) {
  auto headers = diag_request_headers(target);
  if (!headers)
    co_return std::unexpected(DiagSendError{false, std::move(headers.error()), std::nullopt});
  auto client = link.new_client();
  if (!client)
    co_return std::unexpected(DiagSendError{false, std::move(client.error()), std::nullopt});
  http::Request request;
  request.method = method;
  request.url = target.api_base + path;
  request.headers = std::move(*headers);
  request.body = std::move(body);
  http::Result result = co_await client->send(std::move(request), link.queue.pool());
  if (!result) {
    const std::optional<int> status = result.error().status;
    co_return std::unexpected(
        DiagSendError{status.has_value(), std::move(result.error().text), status});
  }
  co_return std::move(*result);
}

boost::asio::awaitable<std::expected<std::string, std::string>> upload_diag_once(DiagLink& link) {
  std::optional<DiagUploadTarget> target = co_await load_diag_upload_target(link.queue.config());
  if (!target) co_return std::string("empty");
  const std::filesystem::path home = link.queue.home();
  auto take = [home] {
    return std::pair(pending_diag_events(home, kDiagUploadBatch),
                     pending_daily_rollups(home, local_date_today()));
  };
  auto taken = co_await rt::spawn_blocking(link.queue.pool(), std::move(take));
  const std::vector<StoredDiagEvent>& events = taken.first;
  const std::vector<DiagDailyCounts>& rollups = taken.second;
  if (events.empty() && rollups.empty()) co_return std::string("empty");

  std::optional<std::string> body = json_text(build_diag_upload_payload(*target, events, rollups));
  std::string path(kDiagEventsPath);
  auto sent = co_await send_diag_request(link, *target, http::Method::Post, std::move(path),
                                         std::move(body));
  if (!sent) {
    const std::string_view step =
        sent.error().reading_body ? "诊断上报读响应失败: " : "诊断上报请求失败: ";
    co_return std::unexpected(std::string(step) + sent.error().text);
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(
        fmt::format("诊断上报被拒 {}: {}", http::status_text(sent->status),
                    platform::first_chars(http::reply_body_text(sent->headers, sent->body), 200)));
  }
  const json receipt = json::parse(sent->body, nullptr, false);
  if (receipt.is_object()) {
    auto enabled = receipt.find("reporting_enabled");
    if (enabled != receipt.end() && enabled->is_boolean() && !enabled->get<bool>()) {
      switch_diag_reporting_off();
      lg().info("服务端已关闭诊断上报，本进程周期内停发（队列保留）");
      co_return std::string("disabled");
    }
  }

  std::size_t flushed_events = 0;
  if (!events.empty()) {
    auto acked = receipt_seqs(receipt, "acked_seqs");
    if (!acked) co_return std::unexpected("诊断上报回执缺少 acked_seqs，事件队列保留下轮再试");
    std::vector<std::uint64_t> seqs = std::move(*acked);
    auto rejected = receipt_seqs(receipt, "rejected_seqs");
    if (rejected) seqs.insert(seqs.end(), rejected->begin(), rejected->end());
    if (seqs.empty()) co_return std::unexpected("诊断上报回执未确认任何事件，队列保留下轮再试");
    auto remove = [home, seqs = std::move(seqs)] { return remove_diag_events(home, seqs); };
    auto removed = co_await rt::spawn_blocking(link.queue.pool(), std::move(remove));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    flushed_events = removed->before - std::min(removed->before, removed->left);
  }

  std::size_t flushed_rollups = 0;
  if (!rollups.empty()) {
    auto acked = receipt_rollup_keys(receipt, "acked_rollups");
    if (!acked) co_return std::unexpected("诊断上报回执缺少 acked_rollups，日计数保留下轮再试");
    std::vector<RollupKey> keys = std::move(*acked);
    auto rejected = receipt_rollup_keys(receipt, "rejected_rollups");
    if (rejected) keys.insert(keys.end(), rejected->begin(), rejected->end());
    if (keys.empty()) co_return std::unexpected("诊断上报回执未点名任何日计数，保留下轮再试");
    auto remove = [home, keys = std::move(keys)] { return remove_acked_rollups(home, keys); };
    auto removed = co_await rt::spawn_blocking(link.queue.pool(), std::move(remove));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    flushed_rollups = removed->before - std::min(removed->before, removed->left);
  }
  co_return fmt::format("flushed {} events, {} rollups", flushed_events, flushed_rollups);
}

namespace {

boost::asio::awaitable<void> upload_pass(DiagLink& link) {
  const std::expected<std::string, std::string> outcome = co_await upload_diag_once(link);
  if (!outcome) {
    lg().warn("诊断上报失败，队列保留下轮再试: {}", outcome.error());
  } else if (*outcome != "empty") {
    lg().info("诊断上报：{}", *outcome);
  }
}

}  // namespace

boost::asio::awaitable<void> run_diag_upload_loop(DiagLink link) {
  constexpr base::LoopStep kUploadStep{"diag", "diag_upload"};
  constexpr base::LoopStep kBundleStep{"diag", "diag_bundle_poll"};
  for (;;) {
    co_await link.clock->sleep(link.interval);
    (void)co_await base::run_loop_pass(kUploadStep, upload_pass(link));
    (void)co_await base::run_loop_pass(kBundleStep, poll_diag_bundle_requests(link));
  }
}

}  // namespace hub::diag
