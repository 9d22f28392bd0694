/*
 * Turns one frame into one observation: the backend's detections are filtered by class, score and
 * region, and the observation triggers when at least one remains. configure sets the region and
 * score limit that later evaluate calls read; nothing found in one frame is carried to the next. A
 * missing frame, a missing backend or a failed detection gives an untriggered observation whose
 * details name the reason.
 */
#include "core/detect/intrusion.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/detect/detector_settings.hpp"

namespace hub::vision {

namespace {

constexpr std::array<std::string_view, 6> kCountedClasses = {"person",     "bicycle", "car",
                                                             "motorcycle", "bus",     "truck"};

}  // namespace

bool intrusion_class_filter(const Detection& detection, float min_confidence,
                            const std::optional<NormalizedRoi>& roi) {
  if (std::find(kCountedClasses.begin(), kCountedClasses.end(), detection.label) ==
      kCountedClasses.end()) {
    return false;
  }
  // Written as a negated >= so that a NaN score is dropped too; a plain < would let it through.
  if (!(detection.score >= min_confidence)) return false;
  if (!roi) return true;
  // Only the centre is tested: a box from x 0.2 to 0.6 has its centre at 0.4 and counts although
  // it may reach outside the region.
  const float cx = (detection.bbox[0] + detection.bbox[2]) * 0.5F;
  const float cy = (detection.bbox[1] + detection.bbox[3]) * 0.5F;
  const double x = cx;
  const double y = cy;
  return roi->x <= x && x <= roi->x + roi->w && roi->y <= y && y <= roi->y + roi->h;
}

IntrusionDetector::IntrusionDetector(std::shared_ptr<DetectionBackend> backend)
    : backend_(std::move(backend)) {}

const DetectorDescriptor& IntrusionDetector::descriptor() const { return intrusion_descriptor(); }

void IntrusionDetector::configure(const nlohmann::json& settings) {
  roi_ = roi_setting(settings);
  min_confidence_ =
      static_cast<float>(clamped_number(setting(settings, "min_confidence"), 0.1, 0.95, 0.5));
}

std::vector<DetectorObservation> IntrusionDetector::evaluate(
    const AnalysisFrame* frame, std::chrono::system_clock::time_point /*now*/) {
  DetectorObservation obs{"intrusion", "", std::nullopt, nullptr, false};
  if (frame == nullptr) {
    obs.details = {{"reason", "no_frame"}};
    return {obs};
  }
  if (!backend_) {
    obs.details = {{"reason", "backend_unavailable"}};
    return {obs};
  }
  auto found = backend_->detect(*frame);
  if (!found) {
    obs.details = {{"reason", "backend_error"}, {"error", found.error()}};
    return {obs};
  }
  std::vector<Detection> kept;
  for (auto& d : *found) {
    if (intrusion_class_filter(d, min_confidence_, roi_)) kept.push_back(std::move(d));
  }
  // The score is the highest one kept, and stays empty when nothing is kept.
  for (const auto& d : kept) {
    if (!obs.score || d.score > *obs.score) obs.score = d.score;
  }
  obs.details = {{"backend", backend_->name()}, {"objects", detections_to_json(kept)}};
  obs.triggered = !kept.empty();
  return {obs};
}

}  // namespace hub::vision
