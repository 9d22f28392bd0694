#include "core/diag/diag_state.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <utility>
#include <variant>

#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/utf8.hpp"

namespace hub::diag {
namespace {

// Every read-modify-write cycle of diag-state.json in this process runs under it.
std::mutex& state_cycle_mutex() {
  static std::mutex mu;
  return mu;
}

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

}  // namespace

DiagStateFile load_diag_state(const std::filesystem::path& home) {
  auto text = platform::read_file(home / kDiagStateFileName);
  if (!text || !platform::is_valid_utf8(*text)) return {};
  auto state = deserialize_diag_state_file(*text);
  if (!state) return {};
  return std::move(*state);
}

std::expected<void, std::string> save_diag_state(const std::filesystem::path& home,
                                                 const DiagStateFile& state) {
  if (auto made = platform::create_private_directories(home); !made) {
    return std::unexpected("创建诊断目录失败: " + made.error());
  }
  if (auto written =
          platform::write_file_atomic(home / kDiagStateFileName, indented_state_json(state));
      !written) {
    return std::unexpected("写诊断状态失败: " + written.error());
  }
  return {};
}

std::expected<void, std::string> update_diag_state(
    const std::filesystem::path& home, const std::function<void(DiagStateFile&)>& change) {
  std::lock_guard lock(state_cycle_mutex());
  DiagStateFile state = load_diag_state(home);
  change(state);
  return save_diag_state(home, state);
}

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::expected<void, std::string> bump_daily_counts(const std::filesystem::path& home,
                                                   std::string_view date,
                                                   std::string_view device_key, std::uint64_t ok,
                                                   std::uint64_t failed) {
  return update_diag_state(home, [&](DiagStateFile& state) {
    for (DiagDailyCounts& row : state.daily) {
      if (row.date == date && row.device_key == device_key) {
        row.ok += ok;
        row.failed += failed;
        return;
      }
    }
    state.daily.push_back({std::string(date), std::string(device_key), ok, failed});
  });
}

}  // namespace hub::diag
