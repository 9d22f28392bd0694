#pragma once
// The pushes of streamed scales: their event names and payloads.
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/record.hpp"

namespace hub::scale {

// Event names as clients see them.
inline constexpr std::string_view kEventDeviceStatusChanged = "device.status_changed";
inline constexpr std::string_view kEventScaleWeight = "scale.weight";

// A streamed scale's status text changed.
struct DeviceStatusChanged {
  std::string device_id;
  std::string state;
  friend bool operator==(const DeviceStatusChanged&, const DeviceStatusChanged&) = default;
};

// A reading of a streamed scale.
struct ScaleWeight {
  std::string device_id;
  double weight_g = 0;
  std::string unit;
  bool stable = false;
  friend bool operator==(const ScaleWeight&, const ScaleWeight&) = default;
};

const base::RecordDesc& describe(std::type_identity<DeviceStatusChanged>);
const base::RecordDesc& describe(std::type_identity<ScaleWeight>);

}  // namespace hub::scale
