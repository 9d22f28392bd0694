#pragma once
// People and vehicles in the picture, optionally only inside a region, found by the shared
// object-detection backend.
#include <memory>
#include <optional>
#include <vector>

#include "core/detect/detector.hpp"

namespace hub::vision {

// Whether one detection counts: one of the six classes, at least `min_confidence`, and with a
// region its box centre inside it (edges included).
bool intrusion_class_filter(const Detection& detection, float min_confidence,
                            const std::optional<NormalizedRoi>& roi);

class IntrusionDetector final : public Detector {
 public:
  // No backend means the model was not available when the detector was made.
  explicit IntrusionDetector(std::shared_ptr<DetectionBackend> backend);

  const DetectorDescriptor& descriptor() const override;
  void configure(const nlohmann::json& settings) override;
  std::vector<DetectorObservation> evaluate(const AnalysisFrame* frame,
                                            std::chrono::system_clock::time_point now) override;

  float min_confidence() const { return min_confidence_; }
  const std::optional<NormalizedRoi>& roi() const { return roi_; }
  bool has_backend() const { return backend_ != nullptr; }

 private:
  std::optional<NormalizedRoi> roi_;
  std::shared_ptr<DetectionBackend> backend_;
  float min_confidence_ = 0.5F;
};

}  // namespace hub::vision
