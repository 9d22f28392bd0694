/*
 * Turns a detector id into a new detector by trying the health kinds first and then the
 * operational ones, so create_health_detector alone reaches all four; the caller owns the result,
 * while intrusion detectors are handed the shared backend.
 */
#include "core/detect/detector_factory.hpp"

#include "core/detect/dock_door.hpp"
#include "core/detect/health_detectors.hpp"
#include "core/detect/intrusion.hpp"
#include "core/detect/yolox_backend.hpp"

namespace hub::vision {

std::unique_ptr<Detector> create_health_detector(std::string_view id) {
  if (id == "camera_occlusion") return std::make_unique<CameraOcclusionDetector>();
  if (id == "camera_offline") return std::make_unique<CameraOfflineDetector>();
  return create_ops_detector(id);
}

std::unique_ptr<Detector> create_ops_detector(std::string_view id) {
  if (id == "intrusion") return std::make_unique<IntrusionDetector>(shared_yolox_backend());
  if (id == "dock_door_open") return std::make_unique<DockDoorOpenDetector>();
  return nullptr;
}

}  // namespace hub::vision
