/*
 * Builds the JSON payloads for ordinary vision events and for automatic detector pauses. Both
 * builders start from context_members and add the same set of members, writing null where an
 * optional value is absent so that the member itself is still there. The pause builder also draws
 * a number for its event id from next_pause_event_millis, which advances one process-wide atomic
 * and can be called from several threads without a lock.
 */
#include "core/vision/vision_event.hpp"

#include <atomic>
#include <cmath>

#include "core/base/rfc3339.hpp"

namespace hub::vision {
namespace {

constexpr const char* kPackKey = "vision-core";
constexpr const char* kKeyframeOnly = "keyframe_only";

// Only an absent value becomes null; a present but empty string stays "".
nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json text_or_null_when_empty(std::string_view v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(v));
}

// The members both payloads open with.
nlohmann::json context_members(const EventContext& context) {
  nlohmann::json out = nlohmann::json::object();
  out["organization_id"] = context.organization_id;
  out["warehouse_id"] = optional_text(context.warehouse_id);
  out["hub_id"] = optional_text(context.hub_id);
  return out;
}

// Flooring to the second first keeps the remainder non-negative, so times before 1970 round down
// too: -1.5 ms is second -1 plus 998.5 ms, which gives -1000 + 998 = -2.
std::int64_t unix_millis(EventInstant t) {
  const auto since_epoch = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return secs.count() * 1000 + sub.count() / 1'000'000;
}

// Starts at the lowest value so that the first call gets its own clock time.
std::atomic<std::int64_t> last_pause_millis{INT64_MIN};

}  // namespace

nlohmann::json build_vision_event(const EventRecord& record, const EventContext& context,
                                  const EventKey& key) {
  nlohmann::json out = context_members(context);
  out["event_id"] = record.event_id;
  out["event_type"] = record.event_type;
  out["category"] = record.category;
  out["severity"] = record.severity;
  out["lifecycle"] = record.lifecycle;
  out["started_at"] = base::rfc3339_utc(record.started_at);
  out["last_seen_at"] = base::rfc3339_utc(record.last_seen_at);
  out["recovered_at"] = record.recovered_at
                            ? nlohmann::json(base::rfc3339_utc(*record.recovered_at))
                            : nlohmann::json(nullptr);
  out["trigger_count"] = record.trigger_count;
  // JSON has no NaN or infinity, so a confidence that isn't finite is sent as null, like a missing
  // one.
  out["confidence"] = record.confidence && std::isfinite(*record.confidence)
                          ? nlohmann::json(static_cast<double>(*record.confidence))
                          : nlohmann::json(nullptr);
  out["shadow"] = record.shadow;
  // The camera comes from the key, not from the context's camera_id.
  out["camera_id"] = text_or_null_when_empty(key.camera_id);
  out["point_label"] = optional_text(context.point_label);
  // The key's entity wins over the camera's configured target. With neither, ref is an empty
  // string, whereas a pause event writes null for a missing target.
  std::string ref = !key.entity_key.empty() ? key.entity_key : context.target_ref.value_or("");
  out["business_ref"] = {{"kind", optional_text(context.target_kind)}, {"ref", std::move(ref)}};
  out["camera_name"] = context.camera_name;
  out["pack_key"] = kPackKey;
  out["detector_code"] = record.detector_code;
  out["detector_version"] = record.detector_version;
  out["pack_version"] = record.pack_version;
  out["evidence_tier"] = kKeyframeOnly;
  out["detail"] = record.detail;
  out["delayed"] = false;
  return out;
}

// When the exchange fails it reloads last, and the loop computes next again from the newer value.
// With last at 1000, a call at 1000 gets 1001, and a call after the clock stepped back to 990 gets
// 1002. Relaxed order is enough because no other data is published through this atomic.
std::int64_t next_pause_event_millis(EventInstant now) {
  const std::int64_t wanted = unix_millis(now);
  std::int64_t last = last_pause_millis.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = wanted > last ? wanted : last + 1;
  } while (!last_pause_millis.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

nlohmann::json build_pause_event(const EventContext& context, std::string_view camera_id,
                                 std::string_view detector_code, std::string_view reason,
                                 EventInstant now) {
  // One string serves all three times, so the event starts and ends at the same instant.
  const std::string at = base::rfc3339_utc(now);
  nlohmann::json out = context_members(context);
  // Each build draws a new number, so building the same pause twice gives two ids. The number can
  // run ahead of started_at when pauses fall in the same millisecond.
  out["event_id"] =
      "evt_pause_" + std::string(camera_id) + "_" + std::to_string(next_pause_event_millis(now));
  out["event_type"] = "detector_auto_paused";
  out["category"] = "device";
  out["severity"] = "P2";
  out["lifecycle"] = "recovered";
  out["started_at"] = at;
  out["last_seen_at"] = at;
  out["recovered_at"] = at;
  out["trigger_count"] = 1;
  out["shadow"] = false;
  out["camera_id"] = text_or_null_when_empty(camera_id);
  out["point_label"] = optional_text(context.point_label);
  out["business_ref"] = {{"kind", optional_text(context.target_kind)},
                         {"ref", optional_text(context.target_ref)}};
  out["camera_name"] = context.camera_name;
  out["pack_key"] = kPackKey;
  out["detector_code"] = std::string(detector_code);
  out["detector_version"] = "1.0.0";
  out["pack_version"] = "1.0.0";
  out["evidence_tier"] = kKeyframeOnly;
  out["detail"] = {{"reason", std::string(reason)}};
  out["delayed"] = false;
  return out;
}

// Uses the system clock; pass the instant explicitly where the time must be controlled.
nlohmann::json build_pause_event(const EventContext& context, std::string_view camera_id,
                                 std::string_view detector_code, std::string_view reason) {
  return build_pause_event(context, camera_id, detector_code, reason,
                           std::chrono::system_clock::now());
}

}  // namespace hub::vision
