#pragma once
// The detection action of the WebSocket endpoint.
#include <memory>

#include "core/vision/detect_runtime.hpp"
#include "core/ws/action_table.hpp"

namespace hub::vision {

// Adds "vision_detect.status" for paired clients; it reads the runtime and changes nothing.
void register_detect_actions(ws::ActionTable& table, std::shared_ptr<DetectRuntime> runtime);

}  // namespace hub::vision
