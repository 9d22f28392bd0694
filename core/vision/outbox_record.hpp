#pragma once
// The records of the detection outbox (one OutboxEntry per line of outbox.jsonl).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace hub::vision
