#pragma once
// One JPEG picture taken from a segment at an offset, by a single ffmpeg run into a temporary
// file that is read back and removed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/clock.hpp"

namespace hub::recording {

inline constexpr std::string_view kKeyFrameNoFfmpeg =
    "录像组件异常（ffmpeg 不可用），关键帧无法生成；已自动记录，请稍后重试或联系支持";
inline constexpr std::string_view kKeyFrameStartFailed = "生成关键帧启动失败：";
inline constexpr std::string_view kKeyFrameFailed = "生成关键帧失败（录像片段可能已损坏）";
inline constexpr std::string_view kKeyFrameReadFailed = "读取关键帧失败：";

// One frame decodes in well under a second; a child still running after this has hung.
inline constexpr std::chrono::seconds kKeyFrameLimit{60};

// "cratescope-kf-{label}.jpg" with the label made safe for a file name.
std::string key_frame_file_name(std::string_view label);

// ffmpeg's arguments after the program: seek to the offset ("12.500") before the input, one
// frame as JPEG quality 3 over `out`.
std::vector<std::string> key_frame_args(const std::string& segment_path, double offset_seconds,
                                        const std::filesystem::path& out);

// The JPEG bytes (possibly empty), or the error text. Calls with the same label must not
// overlap. A child still running at `limit` is killed and the call fails as a failed run does.
boost::asio::awaitable<std::expected<std::string, std::string>> extract_key_frame(
    std::string segment_path, std::string label, double offset_seconds,
    rt::Clock::duration limit = kKeyFrameLimit);

}  // namespace hub::recording
