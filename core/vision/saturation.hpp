#pragma once
// The detection load of one camera, as the vision status reports it.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/record.hpp"

namespace hub::vision {

struct CameraSaturation {
  std::uint8_t level = 0;            // 0 to 3
  std::optional<float> ops_fps_cap;  // none at level 0
  bool pack_check_degrade_advised = false;
  friend bool operator==(const CameraSaturation&, const CameraSaturation&) = default;
};

// As reply data: one object keyed by camera id, each record with sorted keys, the cap
// widened to a 64-bit float and null when absent.
nlohmann::json camera_saturation_map_json(const std::map<std::string, CameraSaturation>& map);

const base::RecordDesc& describe(std::type_identity<CameraSaturation>);

}  // namespace hub::vision
