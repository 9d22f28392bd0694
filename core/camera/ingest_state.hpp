#pragma once
// The shared state of the vision ingest: where the vision ring lives, the one ONVIF access
// method, the camera rows, running sources, credentials and clock results, and the switches.
// Each member carries its own lock; users hold one at a time, only for a copy or an insert.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.hpp"
#include "core/camera/camera_source.hpp"
#include "core/camera/capture_feed.hpp"
#include "core/rt/rwlock.hpp"
#include "core/rt/task.hpp"

namespace hub::vision {

using WallTime = std::chrono::system_clock::time_point;

// Where the ring lives and how long it keeps finished segments.
struct RingSettings {
  std::filesystem::path ring_dir;
  std::int64_t ring_seconds = 600;
  std::uint32_t segment_seconds = 60;
};

enum class IngestRunState : std::uint8_t { Running = 0, Starting = 1, Stopped = 2, Failed = 3 };

inline constexpr std::string_view kIngestNote =
    "分析输入由检测运行时消费（子码流抽帧检测，D107 检测批）";

struct IngestSourceStatus {
  std::string source_id;
  std::string adapter_code;
  std::string message;
  std::string ring_dir;
  std::string note;
  std::optional<WallTime> newest_segment_start;
  IngestRunState state = IngestRunState::Starting;
};

using SharedStatus = std::shared_ptr<rt::RwLock<IngestSourceStatus>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The record the camera sync makes for a new or changed source: "正在启动", Starting.
SharedStatus new_source_status(const IngestSource& source,
                               const std::filesystem::path& camera_ring_dir);

struct IngestHandle {
  std::string fingerprint;
  StopFlag stop;
  rt::Task task;
  SharedStatus status;
};

struct ClockCheckResult {
  std::string source_id;
  std::int64_t offset_ms = 0;
  WallTime device_time;
  WallTime checked_at;
  friend bool operator==(const ClockCheckResult&, const ClockCheckResult&) = default;
};

using ClockSink = std::function<void(const ClockCheckResult&)>;

struct IngestRegistry {
  std::vector<VisionCameraRow> cameras;
  std::map<std::string, IngestHandle, std::less<>> sources;
  std::map<std::string, CameraCredential, std::less<>> credentials;
  std::map<std::string, ClockCheckResult, std::less<>> clock_offsets;
};

struct IngestState {
  IngestState(RingSettings r, bool on, bool dev_sources)
      : ring(std::move(r)), enabled(on), dev_sources_enabled(dev_sources) {}

  const std::shared_ptr<OnvifRtspAdapter> onvif_adapter = std::make_shared<OnvifRtspAdapter>();
  rt::RwLock<RingSettings> ring;
  // Used as a mutex (write()).
  rt::RwLock<IngestRegistry> registry;
  rt::RwLock<std::shared_ptr<const ClockSink>> clock_sink;
  CaptureFeeds capture_feeds;
  std::atomic<bool> enabled;
  std::atomic<bool> dev_sources_enabled;
};

// Ring "vision-ring" in the hub data directory, durations and switches from [vision]. Creates
// no directory.
std::shared_ptr<IngestState> new_ingest_state(const base::HubConfig& config);

// The ring directory joined with the sanitized camera id, or with "unknown" when that is empty.
std::filesystem::path camera_dir(const std::filesystem::path& ring_dir, std::string_view camera_id);

// The shared ONVIF method for the trimmed code "generic_onvif_rtsp", else a new one.
std::shared_ptr<SourceAdapter> adapter_for_code(const IngestState& state, std::string_view code,
                                                bool dev_sources_enabled);

// The sub-stream input that the detectors analyse, or the source's validation message.
InputArgs analysis_input_args(const IngestState& state, const IngestSource& source);

bool hub_config_switch(const IngestState& state);

}  // namespace hub::vision
