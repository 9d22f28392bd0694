#include "core/scale/scale_events.hpp"

namespace hub::scale {

using base::field;
using base::FieldDesc;
using base::RecordDesc;

const RecordDesc& describe(std::type_identity<DeviceStatusChanged>) {
  using T = DeviceStatusChanged;
  static constexpr FieldDesc fields[] = {field<&T::device_id>("device_id"),
                                         field<&T::state>("state")};
  static constexpr RecordDesc desc{"DeviceStatusChanged", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<ScaleWeight>) {
  using T = ScaleWeight;
  static constexpr FieldDesc fields[] = {
      field<&T::device_id>("device_id"),
      field<&T::weight_g>("weight_g"),
      field<&T::unit>("unit"),
      field<&T::stable>("stable"),
  };
  static constexpr RecordDesc desc{"ScaleWeight", fields};
  return desc;
}

}  // namespace hub::scale
