#pragma once
// Bodies of the packing-video commands: the recording state with its storage report, the
// settings, the segment folder, and the camera credentials of recording and vision.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_call.hpp"

namespace hub::commands {

// The first refusal of the settings, in the order the page expects them; none when they pass.
std::optional<std::string> check_cratescope_settings(std::int64_t ring_hours,
                                                     std::uint64_t disk_cap_gb,
                                                     std::string_view source_type,
                                                     std::string_view device);

boost::asio::awaitable<UiReply> get_cratescope_state(UiServices& s, std::vector<ArgValue> args);
UiReply save_cratescope_settings(UiServices& s, const std::vector<ArgValue>& args);
boost::asio::awaitable<UiReply> open_cratescope_folder(UiServices& s, std::vector<ArgValue> args);
UiReply set_cratescope_rtsp_secret(UiServices& s, const std::vector<ArgValue>& args);
UiReply clear_cratescope_rtsp_secret(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_vision_rtsp_secret(UiServices& s, const std::vector<ArgValue>& args);
UiReply clear_vision_rtsp_secret(UiServices& s, const std::vector<ArgValue>& args);

}  // namespace hub::commands
