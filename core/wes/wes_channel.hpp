#pragma once
// The WES outbox (`wes_channel`): the durable queue of device events for the WES in
// wes-outbox.jsonl and the per-device sequence numbers in wes-outbox-state.json. The state is
// rewritten whole through a temp sibling; the outbox is a line journal (a new event appends
// its line, acknowledged ones are named in wes-outbox.jsonl.dropped) rewritten whole when its
// dead lines outnumber the live ones. All calls come from one task, one after another; the
// journal has a lock of its own all the same. Error texts are ready for the caller to log.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wes/wes_record.hpp"

namespace hub::wes {

inline constexpr std::string_view kWesLogTarget = "wes_channel";
inline constexpr std::string_view kOutboxFile = "wes-outbox.jsonl";
inline constexpr std::string_view kStateFile = "wes-outbox-state.json";
inline constexpr std::size_t kOutboxCap = 2000;

// The seven accepted event codes, compared exactly.
bool is_wes_event_code(std::string_view code);

// The state file's bytes: pretty JSON, device ids sorted, no final line feed.
std::string wes_outbox_state_text(const WesOutboxState& state);

// The outbox file's bytes as a rewrite leaves them: one compact line per event, each ending in
// LF.
std::string wes_outbox_text(const std::vector<StoredWesEvent>& events);

// The readable events in file order. A missing file is empty; so is one that cannot be read
// (callers that rewrite the file use load_wes_outbox instead). Lines that are blank, not UTF-8
// or not an event are skipped.
std::vector<StoredWesEvent> read_wes_outbox(const std::filesystem::path& dir);

// The same, except that a file which exists but cannot be read is an error: a rewrite built
// on an empty list would lose the whole queue.
std::expected<std::vector<StoredWesEvent>, std::string> load_wes_outbox(
    const std::filesystem::path& dir);

std::expected<void, std::string> write_wes_outbox(const std::filesystem::path& dir,
                                                  const std::vector<StoredWesEvent>& events);

// The first `limit` events in file order.
std::vector<StoredWesEvent> pending_wes_events(const std::filesystem::path& dir, std::size_t limit);

using WesEventKey = std::pair<std::string, std::uint64_t>;  // device_id, device_seq

// Drops the events with these keys; an empty list changes nothing. A file left other than
// the list's canonical lines (blank, broken or foreign lines) is rewritten even when no event
// matched.
std::expected<void, std::string> wes_outbox_ack(const std::filesystem::path& dir,
                                                const std::vector<WesEventKey>& keys);

// Rewrites the outbox file in its own format when it holds acknowledged or unreadable lines
// (at start-up).
std::expected<void, std::string> compact_wes_outbox(const std::filesystem::path& dir);

struct NewWesEvent {
  std::string organization_id;
  std::string device_id;
  std::optional<std::string> job_id;
  std::string event_code;
  nlohmann::json payload;
  std::string occurred_at;
};

// Queues the event and returns the device_seq it got: one above both the device's highest
// queued number and its last number in the state file. The state is saved before the outbox,
// so a failed outbox write uses the number up. Above the cap the oldest events are dropped.
std::expected<std::uint64_t, std::string> append_wes_event(const std::filesystem::path& dir,
                                                           const NewWesEvent& event);

// append_wes_event in the hub home directory.
std::expected<std::uint64_t, std::string> wes_outbox_append(const NewWesEvent& event);

}  // namespace hub::wes
