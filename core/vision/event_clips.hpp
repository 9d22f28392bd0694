#pragma once
// The clip and outbox step of one observation's event actions.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vision/detect_runtime.hpp"
#include "core/vision/event_state.hpp"
#include "core/vision/vision_event.hpp"

namespace hub::vision {

boost::asio::awaitable<void> process_detect_event(
    std::shared_ptr<DetectRuntime> runtime, EventContext context, EventKey key,
    std::vector<DetectAction> actions, std::optional<std::vector<std::uint8_t>> key_frame,
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> extra_key_frames,
    std::optional<std::vector<std::uint8_t>> recovery_frame);

}  // namespace hub::vision
