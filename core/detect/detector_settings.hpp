#pragma once
// What the detector implementations share: reading their settings (every key optional, a value
// of the wrong type as good as missing, a settings value that is not an object read as an empty
// one) and their catalogue entries.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/detect/detector.hpp"

namespace hub::vision {

// The member `key`, or a null value when `settings` is not an object or lacks it.
inline const nlohmann::json& setting(const nlohmann::json& settings, std::string_view key) {
  static const nlohmann::json kNull;
  if (!settings.is_object()) return kNull;
  const auto it = settings.find(key);
  return it == settings.end() ? kNull : *it;
}

// A finite JSON number (integers converted) clamped to lo..hi, else `fallback`.
inline double clamped_number(const nlohmann::json& value, double lo, double hi, double fallback) {
  if (!value.is_number()) return fallback;
  const double v = value.get<double>();
  if (!std::isfinite(v)) return fallback;
  return std::clamp(v, lo, hi);
}

// The region under "roi": none when the key is missing or the value is not a valid region.
inline std::optional<NormalizedRoi> roi_setting(const nlohmann::json& settings) {
  return parse_roi(setting(settings, "roi"));
}

// The catalogue entries, one process-wide constant per kind.
const DetectorDescriptor& camera_offline_descriptor();
const DetectorDescriptor& camera_occlusion_descriptor();
const DetectorDescriptor& dock_door_descriptor();
const DetectorDescriptor& intrusion_descriptor();

}  // namespace hub::vision
