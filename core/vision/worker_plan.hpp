#pragma once
// What the coverage sync hands the detection runtime for one covered camera, and how the
// camera's detector settings become the detectors of its worker and the timing of its events.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect/detector.hpp"
#include "core/vision/event_state.hpp"
#include "core/vision/warehouse_schedule.hpp"

namespace hub::vision {

struct WorkerPlan {
  std::string camera_id;
  std::string organization_id;
  std::string camera_name;
  WarehouseSchedule schedule;
  std::string fingerprint;  // 16 lower-case hex digits; compared for equality only
  std::optional<std::string> hub_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> point_label;
  std::optional<std::string> target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> nvr_key;  // "nvr:" and the recorder's host
  nlohmann::json detector_settings = nlohmann::json::object();
};

// One enabled detector of a worker.
struct DetectorSlot {
  nlohmann::json settings;  // merged over the descriptor's defaults
  const DetectorDescriptor* descriptor = nullptr;
  std::unique_ptr<Detector> detector;
  bool shadow = false;
};

// The enabled detectors in catalogue order; an id without an implementation is logged and
// skipped.
std::vector<DetectorSlot> build_detector_slots(const WorkerPlan& plan);

// The defaults with the entry's members laid over them, one level deep.
nlohmann::json merge_detector_settings(const DetectorDescriptor& descriptor,
                                       const nlohmann::json& entry);

EventTiming event_timing_for(const DetectorSlot& slot, std::string_view observation_id);

}  // namespace hub::vision
