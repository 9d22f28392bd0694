#include "core/diag/bundle_poll.hpp"

#include <deque>
#include <optional>
#include <utility>

#include "core/base/log.hpp"
#include "core/diag/redact.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/http_status.hpp"
#include "core/platform/utf8.hpp"
#include "core/rt/blocking.hpp"

namespace hub::diag {
namespace {

using nlohmann::json;
namespace http = platform::http;

std::optional<std::string> string_member(const json& o, std::string_view key,
                                         std::string_view fallback) {
  auto it = o.find(key);
  if (it == o.end()) it = o.find(fallback);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json* request_list(const json& reply) {
  if (reply.is_array()) return &reply;
  if (!reply.is_object()) return nullptr;
  for (const char* key : {"requests", "bundle_requests"}) {
    auto it = reply.find(key);
    if (it != reply.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

bool selected(std::string_view line) {
  if (line.empty()) return false;
  if (line.find("ERROR") != std::string_view::npos || line.find("WARN") != std::string_view::npos) {
    return true;
  }
  for (std::size_t i = 0; i + 4 <= line.size(); ++i) {
    const auto lower = [&](std::size_t k) {
      const char c = line[i + k];
      return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    };
    if (lower(0) == 'd' && lower(1) == 'i' && lower(2) == 'a' && lower(3) == 'g') return true;
  }
  return false;
}

// Calls f for each line; a carriage return before a line feed goes with it.
template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
  }
}

std::size_t utf8_boundary_at_or_before(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::vector<DiagBundleRequest> parse_diag_bundle_requests(const json& reply) {
  std::vector<DiagBundleRequest> out;
  const json* list = request_list(reply);
  if (list == nullptr) return out;
  for (const json& e : *list) {
    if (!e.is_object()) continue;
    std::optional<std::string> id = string_member(e, "id", "request_id");
    if (!id) continue;
    DiagBundleRequest r;
    r.id = std::move(*id);
    auto hours = e.find("hours");
    if (hours != e.end() && hours->is_number_unsigned()) {
      r.hours = static_cast<std::uint32_t>(hours->get<std::uint64_t>());
    }
    auto note = e.find("note");
    if (note != e.end() && note->is_string()) r.note = note->get<std::string>();
    r.requested_at = string_member(e, "requested_at", "requestedAt");
    out.push_back(std::move(r));
  }
  return out;
}

std::string read_diag_log_excerpt(const std::filesystem::path& home, std::uint32_t hours) {
  std::deque<std::string> kept;
  for (const char* name : {"hub.log.4", "hub.log.3", "hub.log.2", "hub.log.1", "hub.log"}) {
    auto text = platform::read_file(home / name);
    if (!text || !platform::is_valid_utf8(*text)) continue;
    for_each_line(*text, [&](std::string_view line) {
      if (!selected(line)) return;
      kept.emplace_back(line);
      if (kept.size() > kExcerptMaxLines) kept.pop_front();
    });
  }
  std::string out = "[diag segment: last " + std::to_string(hours) +
                    "h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string bundle_content_text(std::string_view excerpt) {
  std::string out;
  bool first = true;
  // Split on every line feed, so an empty last line keeps its place.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = excerpt.find('\n', start);
    if (!first) out += '\n';
    first = false;
    out += redact_diag_message(excerpt.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (out.size() > kBundleTextMaxBytes) {
    out.resize(utf8_boundary_at_or_before(out, kBundleTextMaxBytes));
    out += "\n[truncated]";
  }
  return out;
}

std::string bundle_upload_body(std::string_view request_id, std::string_view content_text) {
  return json_text(
      json{{"bundle_upload", {{"content_text", content_text}, {"request_id", request_id}}}});
}

std::string bundle_decline_body(std::string_view request_id) {
  return json_text(json{{"bundle_decline", {{"request_id", request_id}}}});
}

boost::asio::awaitable<void> poll_diag_bundle_requests(DiagLink& link) {
  std::optional<DiagUploadTarget> target = co_await load_diag_upload_target(link.queue.config());
  if (!target) co_return;
  std::string path = std::string(kDiagEventsPath) + "?pending=bundle_requests";
  std::optional<std::string> no_body;
  auto reply = co_await send_diag_request(link, *target, http::Method::Get, std::move(path),
                                          std::move(no_body));
  if (!reply) {
    if (!reply.error().reading_body) {
      log::get("diag").warn("拉取诊断包请求失败（下轮再试）: {}", reply.error().text);
    }
    co_return;
  }
  if (reply->status < 200 || reply->status > 299) co_return;
  const json parsed = json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) co_return;
  link.queue.replace_bundle_requests(parse_diag_bundle_requests(parsed));
}

boost::asio::awaitable<std::expected<void, std::string>> respond_diag_bundle(DiagLink& link,
                                                                             std::string request_id,
                                                                             bool approved) {
  std::optional<DiagUploadTarget> target = co_await load_diag_upload_target(link.queue.config());
  if (!target) {
    // The page's answer, so the application's own target.
    log::get("ternvale_lumarok")
        .info("诊断包请求 {} 已回应 approved={}（纯本地模式，未出网）", request_id,
              approved ? "true" : "false");
    link.queue.remove_bundle_request(request_id);
    co_return std::expected<void, std::string>{};
  }
  std::string path(kDiagEventsPath);
  if (!approved) {
    // A refusal always counts as answered: the request must not come back at every poll.
    std::optional<std::string> body = bundle_decline_body(request_id);
    (void)co_await send_diag_request(link, *target, http::Method::Post, std::move(path),
                                     std::move(body));
    link.queue.remove_bundle_request(request_id);
    co_return std::expected<void, std::string>{};
  }
  std::uint32_t hours = 24;
  for (const DiagBundleRequest& r : link.queue.bundle_requests()) {
    if (r.id == request_id) {
      hours = r.hours;
      break;
    }
  }
  auto build = [home = link.queue.home(), hours, id = request_id] {
    return bundle_upload_body(id, bundle_content_text(read_diag_log_excerpt(home, hours)));
  };
  std::optional<std::string> body =
      co_await rt::spawn_blocking(link.queue.pool(), std::move(build));
  auto reply = co_await send_diag_request(link, *target, http::Method::Post, std::move(path),
                                          std::move(body));
  // Only the status counts: a 2xx whose body then broke off was delivered.
  if (!reply && !reply.error().status) {
    co_return std::unexpected("诊断包上传失败: " + reply.error().text);
  }
  const int status = reply ? reply->status : *reply.error().status;
  if (status < 200 || status > 299) {
    co_return std::unexpected("诊断包上传被拒 " + http::status_text(status));
  }
  link.queue.remove_bundle_request(request_id);
  co_return std::expected<void, std::string>{};
}

}  // namespace hub::diag
