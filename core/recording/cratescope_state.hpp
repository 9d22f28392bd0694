#pragma once
// The shared runtime state of the packing-video recorder: its status, the segment directory in
// use, the capture-device list cache and the last snapshot kept.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/recording/video_device.hpp"
#include "core/rt/rwlock.hpp"

namespace hub::recording {

inline constexpr std::string_view kRecordingOffText = "打包录像未启用";

enum class RecorderState : std::uint8_t { Recording, Stopped, NoCamera, FfmpegMissing, Error };
// "recording", "stopped", "no_camera", "ffmpeg_missing", "error".
std::string_view recorder_state_text(RecorderState state);

struct RecorderStatus {
  std::string detail = std::string(kRecordingOffText);
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_cap_bytes = 0;
  std::chrono::system_clock::time_point updated_at;
  std::optional<std::chrono::system_clock::time_point> last_segment_at;
  bool over_cap_protected = false;
  RecorderState state = RecorderState::Stopped;
};

// The last device listing and the instant it was taken.
struct DeviceListCache {
  std::vector<VideoDevice> devices;
  std::chrono::steady_clock::time_point taken_at;
};

// The last preview image kept: JPEG bytes and when it was taken.
struct Snapshot {
  std::string jpeg;
  std::chrono::system_clock::time_point captured_at;
};

// The cloud's camera registration of this hub as the back-fill last saw it.
struct CloudCameraSummary {
  std::string name;
  std::string source_type;
  std::uint64_t total = 0;
  friend bool operator==(const CloudCameraSummary&, const CloudCameraSummary&) = default;
};

// The recording camera id and the packing station it is bound to.
struct StationBinding {
  std::string camera_id;
  std::string station_id;
};

// The exclusive locks stand where a plain asynchronous mutex is enough (write() only).
struct CratescopeState {
  CratescopeState(RecorderStatus initial, std::filesystem::path dir)
      : status(std::move(initial)), current_segments_dir(std::move(dir)) {}

  rt::RwLock<RecorderStatus> status;
  rt::RwLock<std::filesystem::path> current_segments_dir;
  rt::RwLock<std::optional<DeviceListCache>> device_cache;
  rt::RwLock<std::optional<Snapshot>> snapshot_cache;
  // The recording fingerprint a breaker stopped the recorder for.
  rt::RwLock<std::optional<std::string>> fingerprint_latch;
  rt::RwLock<std::optional<StationBinding>> station_binding_cache;
  rt::RwLock<std::optional<CloudCameraSummary>> cloud_camera;
};

// A copy of the status.
boost::asio::awaitable<RecorderStatus> read_cratescope_status(CratescopeState& state);

// disk_cap_gb × 2^30, saturating.
std::uint64_t disk_cap_bytes(std::uint64_t disk_cap_gb);

// The section's segments_dir trimmed when not blank, else "cratescope" in the hub data
// directory.
std::filesystem::path segments_dir(const base::CratescopeSection& section);

// Status "打包录像未启用" (stopped, empty figures, updated now), the default segment directory.
std::shared_ptr<CratescopeState> new_cratescope_state();

}  // namespace hub::recording
