#pragma once
// The argument list of the recorder's ffmpeg child.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/recording/video_source.hpp"

namespace hub::recording {

inline constexpr std::string_view kSegmentPattern = "seg-%Y%m%dT%H%M%S.mp4";

// The arguments (no program name), or the text for people when the source type is unknown or
// its adapter refuses the settings.
std::expected<std::vector<std::string>, std::string> build_recording_command(
    const base::CratescopeSection& section, const std::filesystem::path& segment_dir,
    const SourceSettings& settings);

// The global options, the input, then the encoder and segment options ending in `pattern`.
std::vector<std::string> recording_args(std::vector<std::string> input, std::string pattern,
                                        std::uint32_t segment_seconds);

// "不认识的视频源类型「{}」，已支持的源：uvc、rtsp、lavfi".
std::string unknown_source_text(std::string_view source_type);

}  // namespace hub::recording
