#include "core/wes/wes_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/base/api_base.hpp"
#include "core/base/json_record.hpp"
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

std::expected<void, std::string> replace(const fs::path& path, std::string_view bytes,
                                         std::string_view write_failed,
                                         std::string_view rename_failed) {
  auto r = platform::replace_file(path, bytes);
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
  std::string out;
  for (const StoredWesEvent& e : events) {
    out += base::to_json_text(e);
    out += '\n';
  }
  return out;
}

std::expected<std::vector<StoredWesEvent>, std::string> load_wes_outbox(const fs::path& dir) {
  const fs::path path = dir / kOutboxFile;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return std::vector<StoredWesEvent>{};
  if (ec) return std::unexpected(with_cause(kOutboxReadFailed, ec.message()));
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(with_cause(kOutboxReadFailed, text.error()));
  return parse_outbox(*text);
}

std::vector<StoredWesEvent> read_wes_outbox(const fs::path& dir) {
  auto events = load_wes_outbox(dir);
  return events ? std::move(*events) : std::vector<StoredWesEvent>{};
}

std::expected<void, std::string> write_wes_outbox(const fs::path& dir,
                                                  const std::vector<StoredWesEvent>& events) {
  if (auto made = make_dir(dir); !made) return made;
  return replace(dir / kOutboxFile, wes_outbox_text(events), kOutboxWriteFailed,
                 kOutboxRenameFailed);
}

std::vector<StoredWesEvent> pending_wes_events(const fs::path& dir, std::size_t limit) {
  std::vector<StoredWesEvent> events = read_wes_outbox(dir);
  if (events.size() > limit) events.resize(limit);
  return events;
}

std::expected<void, std::string> wes_outbox_ack(const fs::path& dir,
                                                const std::vector<WesEventKey>& keys) {
  if (keys.empty()) return {};
  auto events = load_wes_outbox(dir);
  if (!events) return std::unexpected(std::move(events.error()));
  std::erase_if(*events, [&](const StoredWesEvent& e) {
    return std::any_of(keys.begin(), keys.end(), [&](const WesEventKey& k) {
      return k.first == e.device_id && k.second == e.device_seq;
    });
  });
  return write_wes_outbox(dir, *events);
}

std::expected<std::uint64_t, std::string> append_wes_event(const fs::path& dir,
                                                           const NewWesEvent& event) {
  if (!is_wes_event_code(event.event_code)) {
    return std::unexpected(with_cause(kUnknownCode, event.event_code));
  }
  WesOutboxState state = load_state(dir);
  auto loaded = load_wes_outbox(dir);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<StoredWesEvent>& events = *loaded;

  std::uint64_t last = 0;
  for (const StoredWesEvent& e : events) {
    if (e.device_id == event.device_id) last = std::max(last, e.device_seq);
  }
  if (auto it = state.next_seq_by_device.find(event.device_id);
      it != state.next_seq_by_device.end()) {
    last = std::max(last, it->second);
  }
  // The state file is outside input too; a number at the top stays there rather than wrap to 0.
  const std::uint64_t seq = last == UINT64_MAX ? last : last + 1;
  state.next_seq_by_device[event.device_id] = seq;

  if (auto made = make_dir(dir); !made) return std::unexpected(std::move(made.error()));
  if (auto saved = replace(dir / kStateFile, wes_outbox_state_text(state), kStateWriteFailed,
                           kStateRenameFailed);
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  events.push_back(StoredWesEvent{event.device_id, seq, event.job_id, event.event_code,
                                  event.payload, event.occurred_at, event.organization_id});
  if (events.size() > kOutboxCap) {
    const std::size_t dropped = events.size() - kOutboxCap;
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(dropped));
    lg().warn(fmt::runtime(kCapDropped), kOutboxCap, dropped);
  }
  if (auto written = write_wes_outbox(dir, events); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return seq;
}

std::expected<std::uint64_t, std::string> wes_outbox_append(const NewWesEvent& event) {
  return append_wes_event(platform::hub_home_dir(), event);
}

}  // namespace hub::wes
