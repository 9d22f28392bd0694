#pragma once
// The WES outbox records on disk: one StoredWesEvent per line of wes-outbox.jsonl and the
// WesOutboxState of wes-outbox-state.json, in their JSON forms.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/record.hpp"

namespace hub::wes {

// One queued WES device event. Written (base::to_json_text) with an absent `job_id` left out.
struct StoredWesEvent {
  std::string device_id;
  std::uint64_t device_seq = 0;
  std::optional<std::string> job_id;
  std::string event_code;
  nlohmann::json payload;  // null when the key is missing; object keys in ascending order
  std::string occurred_at;
  std::string organization_id;
  friend bool operator==(const StoredWesEvent&, const StoredWesEvent&) = default;
};

// The whole of wes-outbox-state.json. A device id given twice keeps the later number.
struct WesOutboxState {
  std::map<std::string, std::uint64_t> next_seq_by_device;
  friend bool operator==(const WesOutboxState&, const WesOutboxState&) = default;
};

const base::RecordDesc& describe(std::type_identity<StoredWesEvent>);
const base::RecordDesc& describe(std::type_identity<WesOutboxState>);

// Strict readers of one complete JSON text.
std::expected<StoredWesEvent, base::ReadError> deserialize_stored_wes_event(std::string_view text);
std::expected<WesOutboxState, base::ReadError> deserialize_wes_outbox_state(std::string_view text);

}  // namespace hub::wes
