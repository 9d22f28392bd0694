#pragma once
// Which of the hub's cloud device rows stands for which configured printer: what decides the
// cloud print jobs this hub takes and where they print. A plain value, replaced whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::cloud {

struct DeviceMappingEntry {
  std::string cloud_device_id;  // the id of one of the hub's `devices` rows
  std::string printer_name;     // the `name` of the configured printer it stands for
  friend bool operator==(const DeviceMappingEntry&, const DeviceMappingEntry&) = default;
};

// Printers only, in configuration order; duplicates are kept.
using DeviceMapping = std::vector<DeviceMappingEntry>;

// The first entry with `cloud_device_id`, if any.
inline const DeviceMappingEntry* find_mapping_entry(const DeviceMapping& mapping,
                                                    std::string_view cloud_device_id) {
  for (const auto& entry : mapping) {
    if (entry.cloud_device_id == cloud_device_id) return &entry;
  }
  return nullptr;
}

}  // namespace hub::cloud
