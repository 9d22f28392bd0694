#pragma once
// The two detectors that watch the camera picture itself: no new picture (stream down or
// frozen, with the unstable-link finding) and a covered or textureless lens.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/detect/detector.hpp"

namespace hub::vision {

using WallClock = std::chrono::system_clock::time_point;

// FNV-1a over the top four bits of about 1,024 sampled bytes, so a repeated picture is known
// without reading the rest of it.
std::uint64_t frame_fingerprint(const AnalysisFrame& frame);

struct FlatnessStats {
  double flat_ratio = 1.0;  // share of the 12 x 16 cells whose grey deviation is below 4
  double mean_luma = 0.0;
  double edge_energy = 0.0;  // mean horizontal neighbour difference
};

FlatnessStats frame_flatness_stats(const AnalysisFrame& frame);

class CameraOfflineDetector final : public Detector {
 public:
  const DetectorDescriptor& descriptor() const override;
  void configure(const nlohmann::json& settings) override;
  std::vector<DetectorObservation> evaluate(const AnalysisFrame* frame, WallClock now) override;

  std::uint64_t threshold_s() const { return threshold_s_; }

 private:
  void end_outage(WallClock now);

  std::optional<std::uint64_t> last_fingerprint_;
  std::deque<WallClock> recoveries_;
  std::string reason_ = "stream_down";
  std::uint64_t threshold_s_ = 60;
  std::optional<WallClock> first_seen_at_;
  std::optional<WallClock> last_change_at_;
  std::optional<WallClock> outage_since_;
  std::uint32_t jitter_count_ = 0;
  std::uint32_t cycle_count_ = 0;
  std::optional<WallClock> unstable_since_;
  std::optional<WallClock> last_recovery_at_;
  bool alarmed_ = false;
};

class CameraOcclusionDetector final : public Detector {
 public:
  const DetectorDescriptor& descriptor() const override;
  void configure(const nlohmann::json& settings) override;
  std::vector<DetectorObservation> evaluate(const AnalysisFrame* frame, WallClock now) override;

  double ratio_threshold() const { return ratio_threshold_; }
  std::optional<double> texture_baseline() const { return texture_baseline_; }

 private:
  std::optional<double> texture_baseline_;
  std::optional<std::uint64_t> last_fingerprint_;
  double ratio_threshold_ = 0.7;
};

}  // namespace hub::vision
