#pragma once
// The detection outbox: the queue of vision events waiting for upload, with their key frames,
// kept in outbox.jsonl of the detection directory. A push appends its line; entries that leave
// are named in a drop file beside it until outbox.jsonl is next rewritten whole from the list.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rt/blocking.hpp"
#include "core/rt/rwlock.hpp"
#include "core/vision/outbox_index.hpp"
#include "core/vision/outbox_record.hpp"

namespace hub::vision {

// The queue never holds more entries than this once a push returns.
inline constexpr std::size_t kOutboxCap = 5000;

// Ids of entries that left the list since outbox.jsonl was last rewritten, one JSON string a
// line, in the detection directory.
inline constexpr std::string_view kOutboxDropFile = "outbox.jsonl.dropped";

// How far outbox.jsonl follows the list. Guarded by the outbox's lock.
struct OutboxFiles {
  // outbox.jsonl is the list's lines plus lines of entries the drop file names, `size` bytes
  // long; when false the next change rewrites it whole.
  bool appendable = false;
  std::uint64_t size = 0;
  std::size_t drops = 0;  // entries removed since the last rewrite (some have no drop record)
  // Cap drops not yet in the drop file: the load takes them again by the cap, as long as no
  // other drop is recorded after them, so the next recorded drop writes them first.
  std::vector<std::string> unrecorded_caps;
  // Event id -> entry id of the event's queued update, which its next update replaces.
  std::map<std::string, std::string, std::less<>> updates;
};

// The exclusive lock stands for a plain asynchronous mutex (write() only). Whoever changes the
// list records the change on disk (outbox_commit) before letting go of it.
struct DetectionOutbox {
  explicit DetectionOutbox(std::filesystem::path d, std::vector<OutboxEntry> loaded = {},
                           boost::asio::thread_pool* file_pool = nullptr)
      : dir(std::move(d)), pool(file_pool), entries(std::move(loaded)) {}
  const std::filesystem::path dir;
  // Every file of the outbox is read and written here, never on the caller's thread; inline
  // when null.
  boost::asio::thread_pool* const pool;
  rt::RwLock<std::vector<OutboxEntry>> entries;  // oldest first
  OutboxFiles files;                             // guarded by the lock of `entries`
  OutboxIndex index;                             // likewise; kept by the push and the commit
  // Tests: called on the writing thread before each write of an outbox or key frame file.
  std::function<void(const std::filesystem::path&)> on_write;
};

// f() on the outbox's pool (inline without one). A cancelled caller still waits for f, then
// sees operation_aborted: a lock it holds is never let go while f works from what it guards.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> outbox_file_work(const DetectionOutbox& outbox,
                                                                  F f) {
  if (outbox.pool == nullptr) co_return f();
  co_return co_await rt::spawn_blocking_to_end(*outbox.pool, std::move(f));
}

// What a push stands for: a state of an event the cloud must see, or an update that a newer
// update of the same event replaces while neither is uploaded.
enum class PushKind { Event, Update };

// A change of the list, made under the lock, for the files: entries added at the end, ids of
// entries removed, and whether entries changed in place (then outbox.jsonl is rewritten).
struct OutboxChange {
  std::vector<OutboxEntry> added;
  std::vector<OutboxEntry> removed;
  // How many of `removed`, at its end, went for the cap: they need no drop record, since the
  // load applies the cap again and takes the same ones.
  std::size_t capped = 0;
  bool changed_in_place = false;
};

// A key frame JPEG for the role named first.
using RoleFrame = std::pair<std::string, std::string>;

// The entries of outbox.jsonl text: lines end at "\n" (one "\r" before it dropped, the last
// line may lack it); a line that is not UTF-8, does not parse, or names a key frame that is not
// a plain file name is skipped on its own.
std::vector<OutboxEntry> parse_outbox_text(std::string_view text);

// Reads outbox.jsonl of `dir` less the entries its drop file names (missing or unreadable:
// empty). Never fails. Runs on the calling thread: call it at start-up.
std::shared_ptr<DetectionOutbox> load_outbox(const std::filesystem::path& dir,
                                             boost::asio::thread_pool* pool = nullptr);

// Writes the key frames, then queues the entry (an Update in place of the event's queued
// update), drops what the cap asks for and records the change. Failure texts: "关键帧落盘失败:
// …" (main frame, or a name that would not be a plain file), "附加关键帧落盘失败: …" (an extra
// frame); then nothing is queued.
boost::asio::awaitable<std::expected<void, std::string>> push_outbox_event(
    DetectionOutbox& outbox, nlohmann::json payload, std::optional<std::string> keyframe_jpeg,
    std::vector<RoleFrame> extra_jpegs, PushKind kind = PushKind::Event);

// Records a change of the list on disk, on the outbox's pool: an append to outbox.jsonl and
// the drop file, or a rewrite of outbox.jsonl from `list` when the drop file has grown, an
// entry changed in place or the file is not known to be whole. Deletes the key frame files of
// the removed entries that `list` no longer names. The caller holds the lock over `list`.
boost::asio::awaitable<void> outbox_commit(DetectionOutbox& outbox,
                                           const std::vector<OutboxEntry>& list,
                                           OutboxChange change);

// A copy of the list, taken under the mutex.
boost::asio::awaitable<std::vector<OutboxEntry>> outbox_snapshot(DetectionOutbox& outbox);

// outbox.jsonl replaced whole by the list's lines and the drop file cleared; failures are left
// for the next rewrite. The caller holds the outbox mutex.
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
