#include "core/diag/diag_state.hpp"

#include <fmt/format.h>

#include <ctime>

#include "core/base/log.hpp"

namespace hub::diag {

std::expected<void, std::string> update_diag_state(
    const std::filesystem::path& home, const std::function<void(DiagStateFile&)>& change) {
  const auto lock = lock_diag_files();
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

void count_daily_outcome(const std::filesystem::path& home, std::string_view device_key,
                         std::uint64_t ok, std::uint64_t failed) {
  auto counted = bump_daily_counts(home, local_date_today(), device_key, ok, failed);
  if (!counted) {
    log::get("diag").warn("诊断每日计数累计失败（不影响业务）: {}", counted.error());
  }
}

}  // namespace hub::diag
