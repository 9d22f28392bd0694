#include "core/vision/detection_outbox.hpp"

#include <algorithm>
#include <chrono>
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

bool is_p1(const OutboxEntry& e) {
  if (!e.payload.is_object()) return false;
  auto it = e.payload.find("severity");
  return it != e.payload.end() && it->is_string() && it->get_ref<const std::string&>() == "P1";
}

// Removes entries until the cap holds: the oldest that is not "P1", else the oldest.
std::vector<OutboxEntry> enforce_cap(std::vector<OutboxEntry>& list) {
  std::vector<OutboxEntry> dropped;
  while (list.size() > kOutboxCap) {
    auto victim = std::ranges::find_if_not(list, is_p1);
    if (victim == list.end()) victim = list.begin();
    lg().warn("vision detect: outbox 超上限，丢弃最旧非 P1 事件 {}", victim->entry_id);
    dropped.push_back(std::move(*victim));
    list.erase(victim);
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

std::shared_ptr<DetectionOutbox> load_outbox(const fs::path& dir) {
  auto text = platform::read_file(dir / "outbox.jsonl");
  return std::make_shared<DetectionOutbox>(
      dir, text ? parse_outbox_text(*text) : std::vector<OutboxEntry>{});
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
  (void)platform::write_file_atomic(dir / "outbox.jsonl", outbox_file_text(list));
}

boost::asio::awaitable<std::expected<void, std::string>> push_outbox_event(
    DetectionOutbox& outbox, nlohmann::json payload, std::optional<std::string> keyframe_jpeg,
    std::vector<RoleFrame> extra_jpegs) {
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
  if (keyframe_jpeg) {
    if (auto w = platform::write_file_atomic(outbox.dir / main_name, *keyframe_jpeg); !w) {
      co_return std::unexpected(std::string(kKeyframeFailed) + w.error());
    }
    entry.keyframe_file = main_name;
  }
  for (const auto& [role, jpeg] : extra_jpegs) {
    std::string name = extra_keyframe_file_name(event_id, role);
    if (auto w = platform::write_file_atomic(outbox.dir / name, jpeg); !w) {
      co_return std::unexpected(std::string(kExtraKeyframeFailed) + w.error());
    }
    entry.extra_keyframes.push_back({role, std::move(name)});
  }
  entry.entry_id = new_outbox_entry_id(payload);
  entry.payload = std::move(payload);
  entry.enqueued_at = base::rfc3339_utc(std::chrono::system_clock::now());

  auto list = co_await outbox.entries.write();
  list->push_back(std::move(entry));
  const std::vector<OutboxEntry> dropped = enforce_cap(*list);
  delete_unreferenced_keyframes(outbox.dir, dropped, *list);
  rewrite_outbox_file(outbox.dir, *list);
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
    if (names.empty()) return;
    if (e.keyframe_file) names.erase(*e.keyframe_file);
    for (const ExtraKeyframe& k : e.extra_keyframes) names.erase(k.file);
  }
  std::error_code ignored;
  for (const std::string& name : names) fs::remove(dir / name, ignored);
}

}  // namespace hub::vision
