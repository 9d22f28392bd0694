/*
 * Turns session values into the wss address and the outgoing Phoenix frames, and received text
 * back into a RealtimeFrame. Reading never throws on malformed JSON: each missing or mistyped
 * level leaves the result at Other or a field at its default. The scrubber belongs to the address
 * builder: it looks for the same "apikey=" that the address carries, so an error text quoting the
 * address can be logged.
 */
#include "core/cloud/realtime_protocol.hpp"

#include "core/base/json_write.hpp"
#include "core/platform/http.hpp"

namespace hub::cloud {

using nlohmann::json;

namespace {

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Null for a holder that is no object as well as for a missing name, so lookups can be chained
// through untrusted JSON. The pointer lives only as long as the holder.
const json* member(const json& holder, const char* name) {
  if (!holder.is_object()) return nullptr;
  auto it = holder.find(name);
  return it == holder.end() ? nullptr : &*it;
}

}  // namespace

std::string realtime_address(std::string_view base_url, std::string_view anon_key) {
  std::string_view host = strip_repeated(strip_repeated(base_url, "https://"), "http://");
  std::string out = "wss://";
  out += host;
  out += "/realtime/v1/websocket?apikey=";
  out += platform::http::encode_query_value(anon_key);
  out += "&vsn=1.0.0";
  return out;
}

std::string realtime_join_frame(std::string_view organization_id) {
  json change = {{"event", "INSERT"},
                 {"filter", "organization_id=eq." + std::string(organization_id)},
                 {"schema", "public"},
                 {"table", "print_jobs"}};
  json config = {{"broadcast", {{"ack", false}, {"self", false}}},
                 {"postgres_changes", json::array({change})},
                 {"presence", {{"key", ""}}}};
  json frame = {{"event", "phx_join"},
                {"join_ref", "1"},
                {"payload", {{"config", config}}},
                {"ref", "1"},
                {"topic", "realtime:print_jobs"}};
  return base::dump_json(frame);
}

std::string realtime_heartbeat_frame(std::uint64_t ref) {
  json frame = {{"event", "heartbeat"},
                {"payload", json::object()},
                {"ref", std::to_string(ref)},
                {"topic", "phoenix"}};
  return base::dump_json(frame);
}

RealtimeFrame read_realtime_frame(std::string_view text) {
  RealtimeFrame out;
  json v = json::parse(text, nullptr, false);
  // With exceptions switched off, a parse failure arrives as a discarded value.
  if (v.is_discarded()) return out;
  const json* event = member(v, "event");
  if (event == nullptr || !event->is_string()) return out;
  const std::string& name = event->get_ref<const std::string&>();
  if (name == "phx_reply") {
    out.kind = RealtimeFrameKind::JoinReply;
    const json* status = nullptr;
    if (const json* payload = member(v, "payload")) status = member(*payload, "status");
    out.join_ok = status != nullptr && status->is_string() && *status == "ok";
    return out;
  }
  if (name != "postgres_changes") return out;
  const json* payload = member(v, "payload");
  const json* data = payload ? member(*payload, "data") : nullptr;
  const json* record = data ? member(*data, "record") : nullptr;
  // The kind is set only after the record is found, so a Notification always carries one; its
  // device_id may still be empty.
  if (record == nullptr) return out;
  out.kind = RealtimeFrameKind::Notification;
  out.record = *record;
  if (const json* device = member(*record, "device_id"); device && device->is_string()) {
    out.device_id = device->get<std::string>();
  }
  return out;
}

std::string scrub_realtime_text(std::string_view text) {
  constexpr std::string_view kKey = "apikey=";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = text.find(kKey, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit + kKey.size() - at));
    out += "***";
    // The search stops on the delimiter itself, which the next copy keeps: "apikey=abc&vsn=1"
    // gives "apikey=***&vsn=1".
    at = text.find_first_of("& \"'", hit + kKey.size());
    // The value ran to the end of the text, so nothing is left to copy.
    if (at == std::string_view::npos) return out;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace hub::cloud
