#pragma once
// The detection outbox: the queue of vision events waiting for upload, with their key frames,
// mirrored in outbox.jsonl of the detection directory after every change.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rt/rwlock.hpp"
#include "core/vision/outbox_record.hpp"

namespace hub::vision {

// The queue never holds more entries than this once a push returns.
inline constexpr std::size_t kOutboxCap = 5000;

// The exclusive lock stands for a plain asynchronous mutex (write() only). Whoever changes the
// list rewrites outbox.jsonl before letting go of it.
struct DetectionOutbox {
  explicit DetectionOutbox(std::filesystem::path d, std::vector<OutboxEntry> loaded = {})
      : dir(std::move(d)), entries(std::move(loaded)) {}
  const std::filesystem::path dir;
  rt::RwLock<std::vector<OutboxEntry>> entries;  // oldest first
};

// A key frame JPEG for the role named first.
using RoleFrame = std::pair<std::string, std::string>;

// The entries of outbox.jsonl text: lines end at "\n" (one "\r" before it dropped, the last
// line may lack it); a line that is not UTF-8, does not parse, or names a key frame that is not
// a plain file name is skipped on its own.
std::vector<OutboxEntry> parse_outbox_text(std::string_view text);

// Reads outbox.jsonl of `dir` (missing or unreadable: empty). Never fails.
std::shared_ptr<DetectionOutbox> load_outbox(const std::filesystem::path& dir);

// Writes the key frames, then queues the entry, drops what the cap asks for and rewrites the
// file. Failure texts: "关键帧落盘失败: …" (main frame, or a name that would not be a plain
// file), "附加关键帧落盘失败: …" (an extra frame); then nothing is queued.
boost::asio::awaitable<std::expected<void, std::string>> push_outbox_event(
    DetectionOutbox& outbox, nlohmann::json payload, std::optional<std::string> keyframe_jpeg,
    std::vector<RoleFrame> extra_jpegs);

// A copy of the list, taken under the mutex.
boost::asio::awaitable<std::vector<OutboxEntry>> outbox_snapshot(DetectionOutbox& outbox);

// outbox.jsonl replaced whole by the list's lines; failures are left for the next rewrite. The
// caller holds the outbox mutex.
void rewrite_outbox_file(const std::filesystem::path& dir, const std::vector<OutboxEntry>& list);

// The text rewrite_outbox_file writes.
std::string outbox_file_text(const std::vector<OutboxEntry>& list);

std::optional<std::filesystem::path> outbox_keyframe_path(const std::filesystem::path& dir,
                                                          const OutboxEntry& entry);
std::vector<std::pair<std::string, std::filesystem::path>> outbox_extra_keyframe_paths(
    const std::filesystem::path& dir, const OutboxEntry& entry);

// Deletes the key frame files of `removed` that no entry of `remaining` names (entries of one
// event and role share a file). Deletion failures are ignored.
void delete_unreferenced_keyframes(const std::filesystem::path& dir,
                                   const std::vector<OutboxEntry>& removed,
                                   const std::vector<OutboxEntry>& remaining);

// A name that stays inside its directory: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace hub::vision
