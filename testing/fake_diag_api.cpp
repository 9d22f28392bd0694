/*
 * Serves one path of a FakeCloud from state that the route's lambda shares with the accessors. GET
 * hands out the pending reply, while POST bodies are sorted by their keys into answers or uploads.
 * The mutex in that state guards each access, so a test can change replies while requests arrive.
 */
#include "testing/fake_diag_api.hpp"

#include <utility>

namespace hub::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kPath = "/api/devices/diag-events";

FakeReply json_reply(int status, const json& body) {
  return FakeReply{status, body.dump(), {{"Content-Type", "application/json"}}};
}

// Acknowledges every event and rollup of the upload.
json full_receipt(const json& upload) {
  json seqs = json::array();
  for (const json& e : upload.value("events", json::array())) seqs.push_back(e["deviceSeq"]);
  json rollups = json::array();
  for (const json& r : upload.value("rollups", json::array())) {
    // The receipt names the device under device_key, though the upload carries it as device_id.
    rollups.push_back({{"date", r["date"]}, {"device_key", r["device_id"]}});
  }
  return {{"acked_seqs", seqs}, {"acked_rollups", rollups}};
}

}  // namespace

FakeDiagApi::FakeDiagApi(FakeCloud& cloud) {
  // The route holds its own reference to the state, which therefore outlives this object if the
  // cloud does.
  cloud.add_route([st = st_](const FakeRequest& r) -> std::optional<FakeReply> {
    if (r.path() != kPath) return std::nullopt;
    const std::lock_guard lock(st->mu);
    if (r.method == "GET" && r.query("pending") == "bundle_requests") {
      return json_reply(200, st->pending);
    }
    if (r.method != "POST") return json_reply(405, {{"error", "method"}});
    json body = json::parse(r.body, nullptr, false);
    // With exceptions off, malformed text parses to a discarded value, which fails this check just
    // as an array does.
    if (!body.is_object()) return json_reply(400, {{"error", "not json"}});
    if (body.contains("bundle_upload") || body.contains("bundle_decline")) {
      st->answers.push_back(std::move(body));
      return json_reply(200, {{"ok", true}});
    }
    // Copied, not moved, because full_receipt still reads the body below.
    st->uploads.push_back(body);
    return json_reply(200, st->receipt ? *st->receipt : full_receipt(body));
  });
}

std::vector<json> FakeDiagApi::uploads() const {
  const std::lock_guard lock(st_->mu);
  return st_->uploads;
}

std::vector<json> FakeDiagApi::answers() const {
  const std::lock_guard lock(st_->mu);
  return st_->answers;
}

void FakeDiagApi::set_pending(json reply) {
  const std::lock_guard lock(st_->mu);
  st_->pending = std::move(reply);
}

void FakeDiagApi::set_receipt(std::optional<json> receipt) {
  const std::lock_guard lock(st_->mu);
  st_->receipt = std::move(receipt);
}

}  // namespace hub::testing
