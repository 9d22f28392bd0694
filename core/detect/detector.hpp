#pragma once
// What every vision detector looks like to the worker: its static descriptor, the per-frame
// observation, and the small shapes the detectors and the object-detection backend share.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/detect/analysis_frame.hpp"

namespace hub::vision {

struct DetectorDescriptor {
  nlohmann::json params_schema;     // {"type": "object", "properties": {...}}
  nlohmann::json default_settings;  // includes the event timing keys
  std::string id;
  std::string name;
  std::string category;  // "device", "ops" or "security"
  std::vector<std::string> codes;
  std::string version;
  std::string pack;
  std::string pack_version;
  std::optional<std::string> model;
  float sample_fps = 1.0F;
};

struct DetectorObservation {
  std::string detector_id;  // the finding code
  std::string subject;      // empty for camera-wide findings
  std::optional<float> score;
  nlohmann::json details;  // object with measures or a "reason"; null when nothing to say
  bool triggered = false;
};

// Detectors never fail: bad settings fall back to defaults, and a condition that prevents a
// measurement is a "reason" in the details with the verdict false.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual const DetectorDescriptor& descriptor() const = 0;
  virtual void configure(const nlohmann::json& settings) = 0;
  virtual std::vector<DetectorObservation> evaluate(const AnalysisFrame* frame,
                                                    std::chrono::system_clock::time_point now) = 0;
};

// A rectangle in fractions of the frame; after parse_roi it lies inside the frame.
struct NormalizedRoi {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

using Bbox = std::array<float, 4>;  // x1, y1, x2, y2 in fractions of width and height

struct Detection {
  std::string label;  // COCO class name
  Bbox bbox{};
  float score = 0;
};

struct DetectionCandidate {
  std::uint64_t class_index = 0;  // 0 to 79
  float score = 0;
  Bbox bbox{};
};

// The object-detection model behind the intrusion detector, shared by every camera.
class DetectionBackend {
 public:
  virtual ~DetectionBackend() = default;
  virtual std::expected<std::vector<Detection>, std::string> detect(const AnalysisFrame& frame) = 0;
  virtual std::string name() const = 0;
};

// camera_offline, camera_occlusion, then the ops pack (dock_door_open, intrusion).
const std::vector<const DetectorDescriptor*>& all_detector_descriptors();
const std::vector<const DetectorDescriptor*>& ops_pack_descriptors();

std::optional<NormalizedRoi> parse_roi(const nlohmann::json& value);
// One grey byte per whole group of `stride` bytes (stride >= 3).
std::vector<std::uint8_t> frame_to_gray(std::span<const std::uint8_t> bytes, std::size_t stride);
std::vector<Detection> label_detections(const std::vector<DetectionCandidate>& candidates);
nlohmann::json detections_to_json(const std::vector<Detection>& detections);
nlohmann::json bbox_to_json(const Bbox& bbox);

}  // namespace hub::vision
