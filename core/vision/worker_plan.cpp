/*
 * Turns a camera's plan into the detectors, event timing and event context of its worker.
 * build_detector_slots walks the catalogue, merges each detector's settings over its defaults and
 * configures the detector with the result. The slot keeps those merged settings, and
 * event_timing_for reads its durations from them later, so both work from the same values. Timing
 * values of the wrong type fall back to defaults.
 */
#include "core/vision/worker_plan.hpp"

#include <algorithm>
#include <cstdint>

#include "core/base/log.hpp"
#include "core/detect/detector_factory.hpp"
#include "core/detect/detector_settings.hpp"
#include "core/vision/vision_event.hpp"

namespace hub::vision {

namespace {

// These detectors run even when the plan has no entry for them; others need a non-empty object.
bool is_health_detector(std::string_view id) {
  return id == "camera_offline" || id == "camera_occlusion";
}

// A timing key counts only as a JSON non-negative integer.
std::optional<std::uint64_t> whole_seconds(const nlohmann::json& settings, std::string_view key) {
  const nlohmann::json& v = setting(settings, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// A number out of range moves to the nearest bound, while a missing or unusable one takes the
// fallback. For persist_s, 0 becomes 1, 25 becomes 10 and the string "5" becomes 3.
std::uint64_t clamped_seconds(const nlohmann::json& settings, std::string_view key,
                              std::uint64_t lo, std::uint64_t hi, std::uint64_t fallback) {
  const auto v = whole_seconds(settings, key);
  return v ? std::clamp(*v, lo, hi) : fallback;
}

}  // namespace

nlohmann::json merge_detector_settings(const DetectorDescriptor& descriptor,
                                       const nlohmann::json& entry) {
  nlohmann::json out = descriptor.default_settings;
  if (!out.is_object() || !entry.is_object()) return out;
  // A nested object replaces the default one whole, and an explicit null also overwrites its
  // default.
  for (const auto& [key, value] : entry.items()) out[key] = value;
  return out;
}

std::vector<DetectorSlot> build_detector_slots(const WorkerPlan& plan) {
  std::vector<DetectorSlot> slots;
  const nlohmann::json& detectors = setting(plan.detector_settings, "detectors");
  for (const DetectorDescriptor* descriptor : all_detector_descriptors()) {
    const nlohmann::json* entry = nullptr;
    if (detectors.is_object()) {
      const auto it = detectors.find(descriptor->id);
      if (it != detectors.end()) entry = &*it;
    }
    if (entry != nullptr) {
      const nlohmann::json& enabled = setting(*entry, "enabled");
      // Only a literal false switches a detector off; a missing or non-boolean value leaves it on.
      if (enabled.is_boolean() && !enabled.get<bool>()) continue;
    }
    if (!is_health_detector(descriptor->id) &&
        (entry == nullptr || !entry->is_object() || entry->empty())) {
      continue;
    }
    const nlohmann::json cfg = entry != nullptr ? *entry : nlohmann::json::object();
    nlohmann::json settings = merge_detector_settings(*descriptor, cfg);
    // Read from the plan's entry, not the merged settings, so a default can't put a detector in
    // shadow mode.
    const nlohmann::json& shadow = setting(cfg, "shadow");
    std::unique_ptr<Detector> detector = create_health_detector(descriptor->id);
    if (!detector) {
      log::get("vision_detect")
          .warn("vision detect: 相机 {} 的检测器 {} 未注册，跳过", plan.camera_id, descriptor->id);
      continue;
    }
    // Has to come before the settings are moved into the slot.
    detector->configure(settings);
    slots.push_back(DetectorSlot{std::move(settings), descriptor, std::move(detector),
                                 shadow.is_boolean() && shadow.get<bool>()});
  }
  return slots;
}

EventTiming event_timing_for(const DetectorSlot& slot, std::string_view observation_id) {
  const nlohmann::json& s = slot.settings;
  const std::string_view id = slot.descriptor->id;
  EventTiming t;
  // The observation's id is tested before the detector's, so these observations need no
  // persistence whichever detector reports them.
  if (observation_id == "link_unstable" || observation_id == "camera_offline") {
    t.persistence = 0;
  } else if (id == "intrusion") {
    t.persistence = clamped_seconds(s, "persist_s", 1, 10, 3);
  } else if (id == "camera_occlusion") {
    t.persistence = clamped_seconds(s, "duration_s", 10, 120, 30);
  } else if (id == "dock_door_open") {
    // Clamped in minutes, then converted to seconds: the default 15 gives 900, and a setting of 2
    // is raised to 5 and gives 300.
    t.persistence = clamped_seconds(s, "threshold_min", 5, 60, 15) * 60;
  } else {
    t.persistence = whole_seconds(s, "persistence_s").value_or(0);
  }
  // These two have no bounds; any non-negative integer is taken as it is, 0 included.
  t.recovery_hold = whole_seconds(s, "recovery_hold_s").value_or(30);
  t.aggregation_window = whole_seconds(s, "aggregation_window_s").value_or(300);
  return t;
}

EventContext make_event_context(const WorkerPlan& plan) {
  // Filled by position, so the order must follow the fields of EventContext; swapping two of the
  // same type would still compile.
  return EventContext{plan.organization_id, plan.camera_name, plan.warehouse_id, plan.hub_id,
                      plan.camera_id,       plan.point_label, plan.target_kind,  plan.target_ref};
}

}  // namespace hub::vision
