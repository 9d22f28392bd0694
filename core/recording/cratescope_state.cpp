/*
 * Builds the recorder's initial shared state and turns its settings and status into plain values:
 * a segment directory, a cap in bytes, a state text, a status copy.
 */
#include "core/recording/cratescope_state.hpp"

#include <array>

#include "core/base/api_base.hpp"
#include "core/base/config_file.hpp"

namespace hub::recording {

std::string_view recorder_state_text(RecorderState state) {
  // Indexed by the enum's value, so the order here must follow RecorderState's declaration.
  static constexpr std::array<std::string_view, 5> kTexts = {"recording", "stopped", "no_camera",
                                                             "ffmpeg_missing", "error"};
  return kTexts[static_cast<std::size_t>(state)];
}

std::filesystem::path segments_dir(const base::CratescopeSection& section) {
  const std::string_view dir = base::trim_white_space(section.segments_dir);
  if (!dir.empty()) return std::filesystem::path(std::string(dir));
  return base::hub_data_dir() / "cratescope";
}

boost::asio::awaitable<RecorderStatus> read_cratescope_status(CratescopeState& state) {
  auto guard = co_await state.status.read();
  // Copied under the read guard, so the caller holds no lock while using it.
  RecorderStatus copy = *guard;
  co_return copy;
}

std::uint64_t disk_cap_bytes(std::uint64_t disk_cap_gb) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  // 2^34 GiB is 2^64 bytes, one more than fits; 2^34 − 1 still multiplies exactly.
  if (disk_cap_gb >= (1ULL << 34)) return UINT64_MAX;
  return disk_cap_gb * kGiB;
}

std::shared_ptr<CratescopeState> new_cratescope_state() {
  RecorderStatus status;
  status.updated_at = std::chrono::system_clock::now();
  return std::make_shared<CratescopeState>(std::move(status),
                                           segments_dir(base::default_cratescope_section()));
}

}  // namespace hub::recording
