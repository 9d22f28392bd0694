#pragma once
// The records of the detection outbox (one OutboxEntry per line of outbox.jsonl) and the
// detection pause list (detect-paused.json), in their JSON forms.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/record.hpp"

namespace hub::vision {

// A further key frame of an outbox entry.
struct ExtraKeyframe {
  std::string role;
  std::string file;  // inside the detection directory
  friend bool operator==(const ExtraKeyframe&, const ExtraKeyframe&) = default;
};

// One queued detection event with its key frames.
struct OutboxEntry {
  std::string entry_id;
  nlohmann::json payload;  // objects keep their members in ascending byte order of the keys
  std::optional<std::string> keyframe_file;
  std::vector<ExtraKeyframe> extra_keyframes;
  std::string enqueued_at;  // base::rfc3339_utc of the moment the entry was made
  std::uint32_t attempts = 0;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

const base::RecordDesc& describe(std::type_identity<OutboxEntry>);
const base::RecordDesc& describe(std::type_identity<ExtraKeyframe>);

// The compact one-line JSON text: the six members in field order, `keyframe_file` null when
// absent, `extra_keyframes` always present, payload keys sorted at every depth. Never fails.
std::string serialize_outbox_entry(const OutboxEntry& entry);
// {"role":..,"file":..}
std::string serialize_extra_keyframe(const ExtraKeyframe& keyframe);

// Strict readers of one complete JSON text (a line without its line end).
std::expected<OutboxEntry, base::ReadError> deserialize_outbox_entry(std::string_view text);
std::expected<ExtraKeyframe, base::ReadError> deserialize_extra_keyframe(std::string_view text);
// The pause list: a JSON array whose elements are all strings ("camera|detector").
std::expected<std::vector<std::string>, base::ReadError> deserialize_string_list(
    std::string_view text);

// The payload's `event_id` when it is a string, else "unknown".
std::string outbox_event_id(const nlohmann::json& payload);
// The event id, "-" and a new version-4 UUID.
std::string new_outbox_entry_id(const nlohmann::json& payload);
// "kf-{event_id}.jpg" and "kf-{event_id}-{role}.jpg".
std::string keyframe_file_name(std::string_view event_id);
std::string extra_keyframe_file_name(std::string_view event_id, std::string_view role);

}  // namespace hub::vision
