// Stands in for the clip step until it is built: the actions go nowhere.
#include "core/vision/event_clips.hpp"

namespace hub::vision {

boost::asio::awaitable<void> process_detect_event(
    std::shared_ptr<DetectRuntime>, EventContext, EventKey, std::vector<DetectAction>,
    std::optional<std::vector<std::uint8_t>>,
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>>,
    std::optional<std::vector<std::uint8_t>>) {
  co_return;
}

}  // namespace hub::vision
