#include "core/wes/wes_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>

#include "core/base/api_base.hpp"
#include "core/base/json_record.hpp"
#include "core/base/json_write.hpp"
#include "core/base/line_journal.hpp"
#include "core/base/log.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::wes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnknownCode = "未知 WES 事件码: {}";
constexpr std::string_view kMkdirFailed = "创建 WES outbox 目录失败: {}";
constexpr std::string_view kStateWriteFailed = "写 WES outbox 状态失败: {}";
constexpr std::string_view kStateRenameFailed = "落盘 WES outbox 状态失败: {}";
constexpr std::string_view kOutboxWriteFailed = "写 WES outbox 失败: {}";
constexpr std::string_view kOutboxRenameFailed = "落盘 WES outbox 失败: {}";
constexpr std::string_view kOutboxReadFailed = "读取 WES outbox 失败: {}";
constexpr std::string_view kCapDropped = "WES outbox 超上限 {} 条，已丢弃最旧 {} 条未发事件";

spdlog::logger& lg() { return log::get(kWesLogTarget); }

std::string with_cause(std::string_view text, std::string_view cause) {
  return fmt::format(fmt::runtime(text), cause);
}

std::expected<void, std::string> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(with_cause(kMkdirFailed, ec.message()));
  return {};
}

// Unsynced: see append_wes_event.
std::expected<void, std::string> replace(const fs::path& path, std::string_view bytes,
                                         std::string_view write_failed,
                                         std::string_view rename_failed) {
  auto r = platform::replace_file(path, bytes, 0600, platform::Sync::Unsynced);
  if (r) return {};
  const bool wrote = r.error().step == platform::ReplaceError::Step::Rename;
  return std::unexpected(with_cause(wrote ? rename_failed : write_failed, r.error().cause));
}

std::vector<StoredWesEvent> parse_outbox(std::string_view text) {
  std::vector<StoredWesEvent> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A bad byte spoils only its own line; the others stay queued.
    if (!platform::is_valid_utf8(line) || base::trim_white_space(line).empty()) continue;
    if (auto event = deserialize_stored_wes_event(line)) out.push_back(std::move(*event));
  }
  return out;
}

// The outbox as a line journal: acknowledged and capped events are named in
// wes-outbox.jsonl.dropped, one [device_id, device_seq] array a line, until the next rewrite.
struct OutboxCodec {
  using Entry = StoredWesEvent;
  using Key = WesEventKey;
  using Marks = std::map<std::string, std::uint64_t, std::less<>>;  // highest seq per device
  static constexpr std::string_view kFile = kOutboxFile;
  static constexpr std::string_view kDropFile = "wes-outbox.jsonl.dropped";
  static constexpr std::string_view kCompanion = kStateFile;
  static constexpr std::size_t kCap = kOutboxCap;

  // A file that exists but cannot be read is an error: a rewrite built on an empty list would
  // lose the whole queue.
  static std::expected<std::string, std::string> read(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return std::string();
    if (ec) return std::unexpected(with_cause(kOutboxReadFailed, ec.message()));
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(with_cause(kOutboxReadFailed, text.error()));
    return std::move(*text);
  }
  static std::vector<StoredWesEvent> parse(std::string_view text) { return parse_outbox(text); }
  static std::string line(const StoredWesEvent& e) {
    std::string out = base::to_json_text(e);
    out += '\n';
    return out;
  }
  static WesEventKey key(const StoredWesEvent& e) { return {e.device_id, e.device_seq}; }
  static std::string drop_line(const WesEventKey& key) {
    std::string out = "[";
    base::write_json_string(out, key.first);
    out += ',';
    base::write_u64(out, key.second);
    out += "]\n";
    return out;
  }
  static std::optional<WesEventKey> parse_drop(std::string_view line) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_number_unsigned()) {
      return std::nullopt;
    }
    return WesEventKey{j[0].get<std::string>(), j[1].get<std::uint64_t>()};
  }
  static void mark(Marks& highest, const StoredWesEvent& e) {
    std::uint64_t& seq = highest[e.device_id];
    seq = std::max(seq, e.device_seq);
  }
};

base::JournalShelf<OutboxCodec>::Open open_outbox(const fs::path& dir) {
  static base::JournalShelf<OutboxCodec> shelf;
  return shelf.open(dir);
}

std::string outbox_write_error(const base::JournalWriteError& error) {
  return with_cause(error.rename ? kOutboxRenameFailed : kOutboxWriteFailed, error.cause);
}

WesOutboxState load_state(const fs::path& dir) {
  auto text = platform::read_file(dir / kStateFile);
  if (!text) return {};
  auto state = deserialize_wes_outbox_state(*text);
  return state ? std::move(*state) : WesOutboxState{};
}

}  // namespace

bool is_wes_event_code(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kCodes = {
      "accepted", "progress", "completed", "failed", "arrived", "telemetry", "state_changed"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

std::string wes_outbox_state_text(const WesOutboxState& state) {
  return base::to_pretty_json_text(state);
}

std::string wes_outbox_text(const std::vector<StoredWesEvent>& events) {
  return base::LineJournal<OutboxCodec>::text_of(events);
}

std::expected<std::vector<StoredWesEvent>, std::string> load_wes_outbox(const fs::path& dir) {
  auto outbox = open_outbox(dir);
  if (auto synced = outbox.journal.sync(); !synced) return std::unexpected(synced.error());
  return outbox.journal.entries();
}

std::vector<StoredWesEvent> read_wes_outbox(const fs::path& dir) {
  return pending_wes_events(dir, SIZE_MAX);
}

std::expected<void, std::string> write_wes_outbox(const fs::path& dir,
                                                  const std::vector<StoredWesEvent>& events) {
  if (auto made = make_dir(dir); !made) return made;
  auto outbox = open_outbox(dir);
  if (auto written = outbox.journal.replace(events); !written) {
    return std::unexpected(outbox_write_error(written.error()));
  }
  return {};
}

std::vector<StoredWesEvent> pending_wes_events(const fs::path& dir, std::size_t limit) {
  auto outbox = open_outbox(dir);
  if (!outbox.journal.sync()) return {};
  const std::vector<StoredWesEvent>& events = outbox.journal.entries();
  return {events.begin(),
          events.begin() + static_cast<std::ptrdiff_t>(std::min(limit, events.size()))};
}

std::expected<void, std::string> wes_outbox_ack(const fs::path& dir,
                                                const std::vector<WesEventKey>& keys) {
  if (keys.empty()) return {};
  auto outbox = open_outbox(dir);
  if (auto synced = outbox.journal.sync(); !synced) return std::unexpected(synced.error());
  auto removed = outbox.journal.remove(std::set<WesEventKey>(keys.begin(), keys.end()));
  if (!removed) return std::unexpected(outbox_write_error(removed.error()));
  return {};
}

std::expected<void, std::string> compact_wes_outbox(const fs::path& dir) {
  auto outbox = open_outbox(dir);
  if (auto synced = outbox.journal.sync(); !synced) return std::unexpected(synced.error());
  if (auto compacted = outbox.journal.compact(); !compacted) {
    return std::unexpected(outbox_write_error(compacted.error()));
  }
  return {};
}

std::expected<std::uint64_t, std::string> append_wes_event(const fs::path& dir,
                                                           const NewWesEvent& event) {
  if (!is_wes_event_code(event.event_code)) {
    return std::unexpected(with_cause(kUnknownCode, event.event_code));
  }
  WesOutboxState state = load_state(dir);
  auto outbox = open_outbox(dir);
  if (auto synced = outbox.journal.sync(); !synced) return std::unexpected(synced.error());

  // The highest number the outbox file has held for the device, acknowledged lines not yet
  // rewritten included.
  const auto& marks = outbox.journal.marks();
  auto marked = marks.find(event.device_id);
  std::uint64_t last = marked == marks.end() ? 0 : marked->second;
  if (auto it = state.next_seq_by_device.find(event.device_id);
      it != state.next_seq_by_device.end()) {
    last = std::max(last, it->second);
  }
  // The state file is outside input too; a number at the top stays there rather than wrap to 0.
  const std::uint64_t seq = last == UINT64_MAX ? last : last + 1;
  state.next_seq_by_device[event.device_id] = seq;

  if (auto made = make_dir(dir); !made) return std::unexpected(std::move(made.error()));
  // Unsynced: the queued line keeps the number used until the state is synced at the next
  // rewrite of the outbox.
  if (auto saved = replace(dir / kStateFile, wes_outbox_state_text(state), kStateWriteFailed,
                           kStateRenameFailed);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  auto pushed =
      outbox.journal.push(StoredWesEvent{event.device_id, seq, event.job_id, event.event_code,
                                         event.payload, event.occurred_at, event.organization_id});
  if (!pushed) return std::unexpected(outbox_write_error(pushed.error()));
  if (!pushed->empty()) lg().warn(fmt::runtime(kCapDropped), kOutboxCap, pushed->size());
  return seq;
}

std::expected<std::uint64_t, std::string> wes_outbox_append(const NewWesEvent& event) {
  return append_wes_event(platform::hub_home_dir(), event);
}

}  // namespace hub::wes
