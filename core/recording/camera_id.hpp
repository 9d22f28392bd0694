#pragma once
// Which camera an RTSP-secret request addresses, and whether it is the registered one.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/ws/request.hpp"

namespace hub::recording {

// params.camera_id trimmed, else the recording section's camera_id trimmed, else none.
std::optional<std::string> resolve_camera_id(const base::HubConfig& config,
                                             const ws::Request& request);

enum class CameraIdCheck { Match, NoneRegistered, Mismatch };
CameraIdCheck check_camera_id(const std::optional<std::string>& registered,
                              std::string_view requested);

}  // namespace hub::recording
