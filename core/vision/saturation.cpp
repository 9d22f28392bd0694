#include "core/vision/saturation.hpp"

#include "core/base/json_record.hpp"

namespace hub::vision {

const base::RecordDesc& describe(std::type_identity<CameraSaturation>) {
  using T = CameraSaturation;
  using namespace base;
  static constexpr FieldDesc fields[] = {
      field<&T::level>("level"),
      field<&T::ops_fps_cap>("ops_fps_cap", kNullWhenAbsent),
      field<&T::pack_check_degrade_advised>("pack_check_degrade_advised"),
  };
  static constexpr RecordDesc desc{"CameraSaturation", fields};
  return desc;
}

nlohmann::json camera_saturation_map_json(const std::map<std::string, CameraSaturation>& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [camera_id, saturation] : map) out[camera_id] = base::to_json_value(saturation);
  return out;
}

}  // namespace hub::vision
