#pragma once
// Whether a loading-dock door is open: the grey levels of its region in 6 x 8 blocks against a
// baseline of the closed door, with an opening and a lower closing threshold.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/detect/detector.hpp"

namespace hub::vision {

inline constexpr std::size_t kDoorBlocks = 48;
using DoorBlocks = std::array<double, kDoorBlocks>;

// Block means row by row; pixels outside the frame (or beyond a short `rgb`) are not read, and a
// block without any counts 0.
DoorBlocks door_block_luma(const AnalysisFrame& frame, const NormalizedRoi& roi);

class DockDoorOpenDetector final : public Detector {
 public:
  const DetectorDescriptor& descriptor() const override;
  void configure(const nlohmann::json& settings) override;
  std::vector<DetectorObservation> evaluate(const AnalysisFrame* frame,
                                            std::chrono::system_clock::time_point now) override;

  double open_score() const { return open_score_; }
  double close_score() const { return close_score_; }
  bool has_baseline() const { return baseline_.has_value(); }
  const std::optional<NormalizedRoi>& roi() const { return roi_; }

 private:
  std::optional<NormalizedRoi> roi_;
  std::string door_ref_;
  std::optional<DoorBlocks> baseline_;
  double open_score_ = 0.18;
  double close_score_ = 0.1;
  bool door_open_ = false;
};

}  // namespace hub::vision
