#include "core/vision/detection_outbox.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <ranges>
#include <set>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/rfc3339.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::vision {
namespace {

namespace fs = std::filesystem;

spdlog::logger& lg() { return log::get("vision_detect"); }

constexpr std::string_view kKeyframeFailed = "关键帧落盘失败: ";
constexpr std::string_view kExtraKeyframeFailed = "附加关键帧落盘失败: ";

bool names_plain_files(const OutboxEntry& e) {
  if (e.keyframe_file && !is_plain_file_name(*e.keyframe_file)) return false;
  return std::ranges::all_of(e.extra_keyframes,
                             [](const ExtraKeyframe& k) { return is_plain_file_name(k.file); });
}

// Removes entries until the cap holds: the oldest that is not "P1", else the oldest.
std::vector<OutboxEntry> enforce_cap(OutboxIndex& index, std::vector<OutboxEntry>& list) {
  std::vector<OutboxEntry> dropped;
  while (list.size() > kOutboxCap) {
    OutboxEntry victim = take_entry(index, list, cap_victim(index, list));
    lg().warn("vision detect: outbox 超上限，丢弃最旧非 P1 事件 {}", victim.entry_id);
    dropped.push_back(std::move(victim));
  }
  return dropped;
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<OutboxEntry> parse_outbox_text(std::string_view text) {
  std::vector<OutboxEntry> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // One damaged line costs only itself, never the entries around it.
    if (line.empty() || !platform::is_valid_utf8(line)) continue;
    auto entry = deserialize_outbox_entry(line);
    if (!entry || !names_plain_files(*entry)) continue;
    out.push_back(std::move(*entry));
  }
  return out;
}

namespace {

// Ids in the drop file: one JSON string a line; a torn or damaged line is skipped.
std::set<std::string, std::less<>> parse_drop_text(std::string_view text) {
  std::set<std::string, std::less<>> ids;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf == std::string_view::npos) break;  // unfinished: never counted as written
    const auto id = nlohmann::json::parse(line, nullptr, false);
    if (id.is_string()) ids.insert(id.get<std::string>());
  }
  return ids;
}

// Rewrites outbox.jsonl; its size on success. The drop file goes only once the new file is in
// place: until then it still names what the old file holds.
std::optional<std::uint64_t> rewrite_file(const fs::path& dir, const std::string& text) {
  if (!platform::write_file_atomic(dir / "outbox.jsonl", text)) return std::nullopt;
  std::error_code ignored;
  fs::remove(dir / kOutboxDropFile, ignored);
  return text.size();
}

std::string drop_line(const std::string& entry_id) {
  return nlohmann::json(entry_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         '\n';
}

// More drops than this (or than entries, when there are more) and the next change rewrites.
constexpr std::size_t kDropsBeforeRewrite = 256;

// The file work of one change; runs on the pool with everything it needs by value.
struct CommitJob {
  fs::path dir;
  OutboxFiles before;                // updates left empty: not the job's
  std::optional<std::string> whole;  // set: rewrite with this text
  std::string lines;                 // else: append these lines...
  std::string drops;                 // ...and these ids
  std::size_t drop_count = 0;
  std::vector<fs::path> doomed_frames;
  std::function<void(const fs::path&)> on_write;

  OutboxFiles operator()() {
    OutboxFiles after = before;
    if (whole) {
      if (on_write) on_write(dir / "outbox.jsonl");
      const auto size = rewrite_file(dir, *whole);
      after.appendable = size.has_value();
      after.size = size.value_or(0);
      after.drops = 0;
    } else if (!append(after)) {
      after.appendable = false;  // the file is behind the list: the next change rewrites it
    }
    std::error_code ignored;
    for (const fs::path& p : doomed_frames) fs::remove(p, ignored);
    return after;
  }

  bool append(OutboxFiles& after) const {
    if (!lines.empty()) {
      if (on_write) on_write(dir / "outbox.jsonl");
      // The line is on disk before the push counts as made.
      if (!platform::append_to_file(dir / "outbox.jsonl", lines, before.size, true)) return false;
      after.size += lines.size();
    }
    if (!drops.empty()) {
      const fs::path path = dir / kOutboxDropFile;
      if (on_write) on_write(path);
      std::error_code ec;
      const std::uint64_t at = fs::exists(path, ec) ? fs::file_size(path, ec) : 0;
      // A lost drop only brings an entry back: no sync needed.
      if (ec || !platform::append_to_file(path, drops, at, false)) return false;
    }
    after.drops += drop_count;
    return true;
  }
};

// The key frame files of `removed` that no entry of `remaining` names.
std::vector<fs::path> unreferenced_frames(const fs::path& dir,
                                          const std::vector<OutboxEntry>& removed,
                                          const std::vector<OutboxEntry>& remaining) {
  // Entries from the file were checked at load, the pushed ones at the push; a name that still
  // is not plain is not ours to delete.
  std::set<std::string, std::less<>> names;
  for (const OutboxEntry& e : removed) {
    if (e.keyframe_file && is_plain_file_name(*e.keyframe_file)) names.insert(*e.keyframe_file);
    for (const ExtraKeyframe& k : e.extra_keyframes) {
      if (is_plain_file_name(k.file)) names.insert(k.file);
    }
  }
  // Few names go at a time: strike out those a remaining entry still names.
  for (const OutboxEntry& e : remaining) {
    if (names.empty()) break;
    if (e.keyframe_file) names.erase(*e.keyframe_file);
    for (const ExtraKeyframe& k : e.extra_keyframes) names.erase(k.file);
  }
  std::vector<fs::path> out;
  for (const std::string& name : names) out.push_back(dir / name);
  return out;
}

// Forgets the updates whose entries left, once they outnumber the list.
void prune_updates(OutboxFiles& files, const std::vector<OutboxEntry>& list) {
  if (files.updates.size() <= 2 * list.size() + 64) return;
  std::set<std::string_view> live;
  for (const OutboxEntry& e : list) live.insert(e.entry_id);
  std::erase_if(files.updates, [&](const auto& kv) { return !live.contains(kv.second); });
}

// Takes the event's queued update out of the list, for a newer one that inherits its failed
// attempts and its delay mark.
void replace_queued_update(DetectionOutbox& outbox, std::vector<OutboxEntry>& list,
                           const std::string& event_id, OutboxEntry& newer,
                           std::vector<OutboxEntry>& removed) {
  const auto known = outbox.files.updates.find(event_id);
  if (known == outbox.files.updates.end()) return;
  // An event's updates come one after another: its queued one is near the end.
  const auto found =
      std::ranges::find(list | std::views::reverse, known->second, &OutboxEntry::entry_id);
  if (found == list.rend()) return;
  const auto it = std::prev(found.base());
  newer.attempts = std::max(newer.attempts, it->attempts);
  if (it->payload.is_object() && newer.payload.is_object()) {
    const auto delayed = it->payload.find("delayed");
    if (delayed != it->payload.end() && delayed->is_boolean() && delayed->get<bool>()) {
      newer.payload["delayed"] = true;
    }
  }
  removed.push_back(take_entry(outbox.index, list, static_cast<std::size_t>(it - list.begin())));
}

}  // namespace

std::shared_ptr<DetectionOutbox> load_outbox(const fs::path& dir, boost::asio::thread_pool* pool) {
  auto text = platform::read_file(dir / "outbox.jsonl");
  std::vector<OutboxEntry> list = text ? parse_outbox_text(*text) : std::vector<OutboxEntry>{};
  if (auto drops = platform::read_file(dir / kOutboxDropFile); drops && !list.empty()) {
    const auto gone = parse_drop_text(*drops);
    std::erase_if(list, [&](const OutboxEntry& e) { return gone.contains(e.entry_id); });
  }
  // Cap drops leave no record: taken again here, the same oldest entries go.
  OutboxIndex index;
  (void)enforce_cap(index, list);
  // The first change rewrites the file: it may hold damaged lines or dropped entries.
  return std::make_shared<DetectionOutbox>(dir, std::move(list), pool);
}

std::string outbox_file_text(const std::vector<OutboxEntry>& list) {
  std::string text;
  for (const OutboxEntry& e : list) {
    text += serialize_outbox_entry(e);
    text += '\n';
  }
  return text;
}

void rewrite_outbox_file(const fs::path& dir, const std::vector<OutboxEntry>& list) {
  (void)rewrite_file(dir, outbox_file_text(list));
}

boost::asio::awaitable<void> outbox_commit(DetectionOutbox& outbox,
                                           const std::vector<OutboxEntry>& list,
                                           OutboxChange change) {
  OutboxFiles& files = outbox.files;
  CommitJob job;
  job.dir = outbox.dir;
  job.before.appendable = files.appendable;
  job.before.size = files.size;
  job.before.drops = files.drops;
  job.on_write = outbox.on_write;
  // Only plain names: entries from the file were checked at load, the pushed ones at the push,
  // and a name that still is not plain is not ours to delete.
  for (const std::string& name :
       index_change(outbox.index, list, change.added, change.removed, change.changed_in_place)) {
    if (is_plain_file_name(name)) job.doomed_frames.push_back(outbox.dir / name);
  }
  const std::size_t drop_limit = std::max(kDropsBeforeRewrite, list.size());
  if (!files.appendable || change.changed_in_place ||
      files.drops + change.removed.size() > drop_limit) {
    job.whole = outbox_file_text(list);
    files.unrecorded_caps.clear();
  } else {
    job.lines = outbox_file_text(change.added);
    // A cap drop writes no record while none follows it: the load takes the same oldest
    // entries again. It still counts towards the rewrite, as its line stays in the file.
    const auto first_cap = change.removed.end() - static_cast<std::ptrdiff_t>(change.capped);
    for (auto it = first_cap; it != change.removed.end(); ++it) {
      files.unrecorded_caps.push_back(it->entry_id);
    }
    if (first_cap != change.removed.begin()) {
      for (const std::string& id : files.unrecorded_caps) job.drops += drop_line(id);
      files.unrecorded_caps.clear();
      for (auto it = change.removed.begin(); it != first_cap; ++it) {
        job.drops += drop_line(it->entry_id);
      }
    }
    job.drop_count = change.removed.size();
  }
  const OutboxFiles after = co_await outbox_file_work(outbox, std::move(job));
  files.appendable = after.appendable;
  files.size = after.size;
  files.drops = after.drops;
}

boost::asio::awaitable<std::expected<void, std::string>> push_outbox_event(
    DetectionOutbox& outbox, nlohmann::json payload, std::optional<std::string> keyframe_jpeg,
    std::vector<RoleFrame> extra_jpegs, PushKind kind) {
  const std::string event_id = outbox_event_id(payload);
  // Names come from the payload: one that would leave the directory is refused before any
  // file is written.
  const std::string main_name = keyframe_file_name(event_id);
  if (keyframe_jpeg && !is_plain_file_name(main_name)) {
    co_return std::unexpected(std::string(kKeyframeFailed) + "事件号不能用作文件名");
  }
  for (const auto& [role, jpeg] : extra_jpegs) {
    if (!is_plain_file_name(extra_keyframe_file_name(event_id, role))) {
      co_return std::unexpected(std::string(kKeyframeFailed) + "事件号或角色不能用作文件名");
    }
  }

  OutboxEntry entry;
  if (keyframe_jpeg || !extra_jpegs.empty()) {
    auto write_frames = [dir = outbox.dir, on_write = outbox.on_write, main_name, event_id,
                         main = std::move(keyframe_jpeg),
                         extras =
                             std::move(extra_jpegs)]() -> std::expected<OutboxEntry, std::string> {
      OutboxEntry made;
      if (main) {
        if (on_write) on_write(dir / main_name);
        if (auto w = platform::write_file_atomic(dir / main_name, *main); !w) {
          return std::unexpected(std::string(kKeyframeFailed) + w.error());
        }
        made.keyframe_file = main_name;
      }
      for (const auto& [role, jpeg] : extras) {
        std::string name = extra_keyframe_file_name(event_id, role);
        if (on_write) on_write(dir / name);
        if (auto w = platform::write_file_atomic(dir / name, jpeg); !w) {
          return std::unexpected(std::string(kExtraKeyframeFailed) + w.error());
        }
        made.extra_keyframes.push_back({role, std::move(name)});
      }
      return made;
    };
    auto written = co_await outbox_file_work(outbox, std::move(write_frames));
    if (!written) co_return std::unexpected(std::move(written.error()));
    entry = std::move(*written);
  }
  entry.entry_id = new_outbox_entry_id(payload);
  entry.payload = std::move(payload);
  entry.enqueued_at = base::rfc3339_utc(std::chrono::system_clock::now());

  auto list = co_await outbox.entries.write();
  OutboxChange change;
  if (kind == PushKind::Update) {
    replace_queued_update(outbox, *list, event_id, entry, change.removed);
    outbox.files.updates[event_id] = entry.entry_id;
  }
  list->push_back(entry);
  change.added.push_back(std::move(entry));
  for (OutboxEntry& dropped : enforce_cap(outbox.index, *list)) {
    change.removed.push_back(std::move(dropped));
    ++change.capped;
  }
  prune_updates(outbox.files, *list);
  co_await outbox_commit(outbox, *list, std::move(change));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::vector<OutboxEntry>> outbox_snapshot(DetectionOutbox& outbox) {
  auto list = co_await outbox.entries.write();
  co_return *list;
}

std::optional<fs::path> outbox_keyframe_path(const fs::path& dir, const OutboxEntry& entry) {
  if (!entry.keyframe_file) return std::nullopt;
  return dir / *entry.keyframe_file;
}

std::vector<std::pair<std::string, fs::path>> outbox_extra_keyframe_paths(
    const fs::path& dir, const OutboxEntry& entry) {
  std::vector<std::pair<std::string, fs::path>> out;
  out.reserve(entry.extra_keyframes.size());
  for (const ExtraKeyframe& k : entry.extra_keyframes) out.emplace_back(k.role, dir / k.file);
  return out;
}

void delete_unreferenced_keyframes(const fs::path& dir, const std::vector<OutboxEntry>& removed,
                                   const std::vector<OutboxEntry>& remaining) {
  std::error_code ignored;
  for (const fs::path& p : unreferenced_frames(dir, removed, remaining)) fs::remove(p, ignored);
}

}  // namespace hub::vision
