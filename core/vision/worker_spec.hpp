#pragma once
// The detection specification of one covered camera, built by the coverage sync and copied
// whole into the camera's detection worker.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/vision/warehouse_schedule.hpp"

namespace hub::vision {

struct WorkerSpec {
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

}  // namespace hub::vision
