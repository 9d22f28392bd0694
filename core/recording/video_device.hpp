#pragma once
// One capture device of the recording state's device list.
#include <string>
#include <type_traits>

#include "core/base/record.hpp"

namespace hub::recording {

// Sent as a JSON value (base::to_json_value): keys id, kind, label.
struct VideoDevice {
  std::string id;
  std::string label;
  std::string kind;
  friend bool operator==(const VideoDevice&, const VideoDevice&) = default;
};

const base::RecordDesc& describe(std::type_identity<VideoDevice>);

}  // namespace hub::recording
