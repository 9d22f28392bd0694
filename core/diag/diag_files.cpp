#include "core/diag/diag_files.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include "core/base/json_record.hpp"
#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::diag {
namespace {

// One "key": value line of an object, `indent` deep.
void write_member(std::string& out, std::string_view indent, std::string_view key,
                  std::variant<std::string_view, std::uint64_t> value, bool last) {
  out += indent;
  base::write_json_string(out, key);
  out += ": ";
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    base::write_json_string(out, *text);
  } else {
    base::write_u64(out, std::get<std::uint64_t>(value));
  }
  out += last ? "\n" : ",\n";
}

// Two-space indentation, one member or element per line, no line feed at the end.
std::string indented_state_json(const DiagStateFile& state) {
  std::string out = "{\n";
  write_member(out, "  ", "next_seq", std::uint64_t{state.next_seq}, false);
  out += "  \"daily\": ";
  if (state.daily.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < state.daily.size(); ++i) {
      const DiagDailyCounts& row = state.daily[i];
      out += "    {\n";
      write_member(out, "      ", "date", std::string_view(row.date), false);
      write_member(out, "      ", "device_key", std::string_view(row.device_key), false);
      write_member(out, "      ", "ok", row.ok, false);
      write_member(out, "      ", "failed", row.failed, true);
      out += i + 1 < state.daily.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n";
  }
  out += "}";
  return out;
}

std::expected<void, std::string> make_home(const std::filesystem::path& home) {
  if (auto made = platform::create_private_directories(home); !made) {
    return std::unexpected("创建诊断目录失败: " + made.error());
  }
  return {};
}

constexpr std::string_view kQueueWriteFailed = "写诊断队列失败: ";
constexpr std::string_view kQueueRenameFailed = "落盘诊断队列失败: ";

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

std::unique_lock<std::mutex> lock_diag_files() {
  static std::mutex mu;
  return std::unique_lock(mu);
}

DiagStateFile load_diag_state(const std::filesystem::path& home) {
  auto text = platform::read_file(home / kDiagStateFileName);
  if (!text || !platform::is_valid_utf8(*text)) return {};
  auto state = deserialize_diag_state_file(*text);
  if (!state) return {};
  return std::move(*state);
}

std::expected<std::string, std::string> DiagQueueCodec::read(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::string();
  if (!platform::is_valid_utf8(*text)) {
    // It counts as empty; kept aside so that the events in it can still be recovered.
    const std::filesystem::path bad = path.parent_path() / kDiagQueueBadFileName;
    if (std::rename(path.c_str(), bad.c_str()) == 0) {
      log::get("diag").warn("诊断队列文件不是有效的 UTF-8，已另存为 {} 并重新开始",
                            kDiagQueueBadFileName);
    } else {
      log::get("diag").warn("诊断队列文件不是有效的 UTF-8，另存失败，队列按空处理");
    }
    return std::string();
  }
  return std::move(*text);
}

std::vector<StoredDiagEvent> DiagQueueCodec::parse(std::string_view rest) {
  std::vector<StoredDiagEvent> events;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank_line(line)) continue;
    if (auto event = deserialize_stored_diag_event(line)) events.push_back(std::move(*event));
  }
  return events;
}

std::string DiagQueueCodec::line(const StoredDiagEvent& event) {
  std::string out = base::to_json_text(event);
  out += '\n';
  return out;
}

std::string DiagQueueCodec::drop_line(std::uint64_t seq) {
  std::string out;
  base::write_u64(out, seq);
  out += '\n';
  return out;
}

std::optional<std::uint64_t> DiagQueueCodec::parse_drop(std::string_view line) {
  std::uint64_t seq = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), seq);
  if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return seq;
}

void DiagQueueCodec::mark(std::uint64_t& highest, const StoredDiagEvent& event) {
  highest = std::max(highest, event.seq);
}

base::JournalShelf<DiagQueueCodec>::Open open_diag_queue(const std::filesystem::path& home) {
  static base::JournalShelf<DiagQueueCodec> shelf;
  auto open = shelf.open(home);
  (void)open.journal.sync();  // the queue's reader never fails
  return open;
}

std::string diag_queue_write_error(const base::JournalWriteError& error) {
  return std::string(error.rename ? kQueueRenameFailed : kQueueWriteFailed) + error.cause;
}

std::vector<StoredDiagEvent> load_diag_queue(const std::filesystem::path& home) {
  return open_diag_queue(home).journal.entries();
}

std::string diag_queue_text(const std::vector<StoredDiagEvent>& events) {
  return DiagQueueJournal::text_of(events);
}

std::expected<void, std::string> save_diag_state(const std::filesystem::path& home,
                                                 const DiagStateFile& state, platform::Sync sync) {
  if (auto made = make_home(home); !made) return made;
  auto replaced =
      platform::replace_file(home / kDiagStateFileName, indented_state_json(state), 0600, sync);
  if (!replaced) {
    const bool rename = replaced.error().step == platform::ReplaceError::Step::Rename;
    return std::unexpected(std::string(rename ? "落盘诊断状态失败: " : "写诊断状态失败: ") +
                           replaced.error().cause);
  }
  return {};
}

std::expected<void, std::string> save_diag_queue(const std::filesystem::path& home,
                                                 const std::vector<StoredDiagEvent>& events) {
  if (auto made = make_home(home); !made) return made;
  auto open = open_diag_queue(home);
  if (auto replaced = open.journal.replace(events); !replaced) {
    return std::unexpected(diag_queue_write_error(replaced.error()));
  }
  return {};
}

}  // namespace hub::diag
