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

// Each segment as fragmented MP4 written out about every second: a recorder killed or cut off
// by a power loss leaves a file that plays up to its last fragment, where a plain MP4 would
// lack its index ("moov atom not found").
inline constexpr std::string_view kSegmentFormatOptions =
    "movflags=+frag_keyframe+empty_moov+default_base_moof:frag_duration=1000000:flush_packets=1";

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
