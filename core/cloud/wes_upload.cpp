/*
 * Sends stored WES events over HTTP one by one and removes the settled ones from the outbox.
 * upload_wes_outbox_in reads a batch, builds each body with wes_event_body and passes it to
 * post_wes_event. Success from post_wes_event means that the event may leave the outbox, not that
 * the server accepted it. The keys of settled events are collected and acknowledged together after
 * the loop, so nothing is removed while sending is under way.
 */
#include "core/cloud/wes_upload.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "core/base/json_parse.hpp"
#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/cloud/ledger_texts.hpp"
#include "core/cloud/reply_text.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/http_post.hpp"
#include "core/platform/http_status.hpp"
#include "core/platform/utf8.hpp"
#include "core/wes/wes_channel.hpp"

namespace hub::cloud {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

constexpr std::string_view kIngestPath = "/api/wms/wes/hub-device-events";
constexpr std::chrono::seconds kIngestLimit{20};
// The two excerpt limits bound how much of a server reply enters an error text, and through it the
// log.
constexpr std::size_t kRefusedExcerptChars = 300;
constexpr std::size_t kUnconfirmedExcerptChars = 200;

constexpr std::string_view kClientFailed = "HTTP 客户端构建失败: ";
constexpr std::string_view kCredentialInvalid = "通道凭证头非法";
constexpr std::string_view kHubIdInvalid = "Hub 身份头非法";
constexpr std::string_view kRequestFailed = "摄入单点请求失败: ";
constexpr std::string_view kReadFailed = "摄入单点响应读取失败: ";
constexpr std::string_view kRefused = "摄入单点被拒 ";
constexpr std::string_view kUnconfirmed = "摄入单点回执未确认已达: ";
constexpr std::string_view kFinallyRefused = "WES 事件被摄入单点永久拒绝（按已处理清行）: ";
constexpr std::string_view kNoTarget =
    "WES outbox 待发 {} 条：摄入单点未配置（cloud.api_base "
    "未下发/未校验通过），保留待发、不直写旁路";
constexpr std::string_view kPostFailed = "WES 事件补传失败（保留 outbox 下轮再传）: ";
constexpr std::string_view kAckFailed = "WES outbox ack 清行失败: ";

std::atomic<bool> g_no_target_notice_shown{false};

spdlog::logger& lg() { return log::get(kCloudLogTarget); }

std::string concat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

// Trailing slashes are dropped because kIngestPath starts with one: a base ending in "//" would
// otherwise give three in a row.
std::string ingest_url(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return concat(api_base, kIngestPath);
}

// The first element of data.results, or null.
json first_result(std::string_view text) {
  auto parsed = base::parse_json(text);
  // Text that does not parse and replies of another shape end as null, which post_wes_event
  // reports as unconfirmed because it asks for an object.
  if (!parsed) return nullptr;
  const json reply = base::to_nlohmann(*parsed);
  if (!reply.is_object()) return nullptr;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return nullptr;
  auto results = data->find("results");
  if (results == data->end() || !results->is_array() || results->empty()) return nullptr;
  // The first element is enough, since each request carries a single event.
  return results->front();
}

bool is_true(const json& element, std::string_view key) {
  auto it = element.find(key);
  return it != element.end() && it->is_boolean() && it->get<bool>();
}

// Not the negation of is_true: a missing key or a value that is not a boolean, such as "false" in
// quotes, satisfies neither.
bool is_false(const json& element, std::string_view key) {
  auto it = element.find(key);
  return it != element.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

// device_id and device_seq are also the pair under which the event is acknowledged later.
json wes_event_body(const wes::StoredWesEvent& event) {
  return json{{"device_id", event.device_id},
              {"device_seq", event.device_seq},
              {"event_code", event.event_code},
              {"job_id", event.job_id ? json(*event.job_id) : json(nullptr)},
              {"occurred_at", event.occurred_at},
              {"organization_id", event.organization_id},
              {"payload", event.payload}};
}

asio::awaitable<std::expected<void, std::string>> post_wes_event(WesIngestTarget target,
                                                                 std::string credential, json event,
                                                                 asio::thread_pool& pool) {
  http::PostRequest req;
  req.url = ingest_url(target.api_base);
  req.time_limit = kIngestLimit;
  req.content_type = "application/json";
  const std::string authorization = concat("Bearer ", credential);
  // Both header values are checked before anything is sent, so a bad one yields its own error
  // text, which does not contain the value.
  if (!http::is_valid_header_value(authorization)) {
    co_return std::unexpected(std::string(kCredentialInvalid));
  }
  if (!http::is_valid_header_value(target.hub_row_id)) {
    co_return std::unexpected(std::string(kHubIdInvalid));
  }
  req.headers = {{"Authorization", authorization}, {"x-hub-id", target.hub_row_id}};
  req.body = base::dump_json(event);

  http::Result reply = co_await http::post(std::move(req), pool);
  if (!reply) {
    const http::Error& e = reply.error();
    if (e.failure == http::Failure::Setup) co_return std::unexpected(concat(kClientFailed, e.text));
    // A status on the error shows that the response had begun, so reading it failed; without one
    // the request itself failed.
    co_return std::unexpected(concat(e.status ? kReadFailed : kRequestFailed, e.text));
  }
  const std::string text = reply_body_text(reply->headers, reply->body);
  // The status is judged before the body, so a 422 whose body says "permanent" is still an error
  // and the event stays queued.
  if (reply->status < 200 || reply->status > 299) {
    std::string error = concat(kRefused, http::status_text(reply->status));
    error += ": ";
    error += platform::first_chars(text, kRefusedExcerptChars);
    co_return std::unexpected(std::move(error));
  }
  const json element = first_result(text);
  // A 2xx status alone does not settle an event; the element must carry the boolean ok.
  if (element.is_object() && is_true(element, "ok")) co_return std::expected<void, std::string>{};
  // A final refusal needs ok false and permanent true together. With permanent alone the reply
  // falls through to unconfirmed and the event is tried again.
  if (element.is_object() && is_false(element, "ok") && is_true(element, "permanent")) {
    auto message = element.find("message");
    const std::string why =
        message != element.end() && message->is_string() ? message->get<std::string>() : "";
    lg().warn("{}{}", kFinallyRefused, why);
    // Reported as success so that the caller clears the event; as an error it would stop every
    // later pass at the same place and hold back the events behind it.
    co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected(
      concat(kUnconfirmed, platform::first_chars(text, kUnconfirmedExcerptChars)));
}

asio::awaitable<void> upload_wes_outbox_in(std::filesystem::path dir, CloudClient client,
                                           std::optional<WesIngestTarget> target) {
  const std::vector<wes::StoredWesEvent> events = wes::pending_wes_events(dir, kWesUploadBatch);
  // Tested before the target, so an empty outbox does not use up the single notice.
  if (events.empty()) co_return;
  if (!target) {
    // exchange sets the flag and returns the old value in one step, so of two concurrent passes
    // only one logs. Nothing here resets it, so losing the target again later stays silent.
    if (!g_no_target_notice_shown.exchange(true)) {
      lg().warn(fmt::runtime(kNoTarget), events.size());
    }
    co_return;
  }
  std::vector<wes::WesEventKey> keys;
  for (const wes::StoredWesEvent& event : events) {
    auto posted = co_await post_wes_event(*target, client.anon_key.reveal(), wes_event_body(event),
                                          *client.pool);
    if (!posted) {
      lg().warn("{}{}", kPostFailed, posted.error());
      // Stopping here keeps the queue order. If the third of five events fails, the first two are
      // acknowledged, the last two are not sent, and the next pass resumes at the third.
      break;
    }
    keys.emplace_back(event.device_id, event.device_seq);
  }
  if (keys.empty()) co_return;
  // When this fails, events already delivered may be sent again by a later pass, so the receiver
  // can see the same device_id and device_seq twice.
  if (auto acked = wes::wes_outbox_ack(dir, keys); !acked) {
    lg().warn("{}{}", kAckFailed, acked.error());
  }
}

asio::awaitable<void> upload_wes_outbox(CloudClient client, std::optional<WesIngestTarget> target) {
  co_await upload_wes_outbox_in(platform::hub_home_dir(), std::move(client), std::move(target));
}

}  // namespace hub::cloud
