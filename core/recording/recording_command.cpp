#include "core/recording/recording_command.hpp"

#include <fmt/format.h>

namespace hub::recording {

std::string unknown_source_text(std::string_view source_type) {
  std::string names;
  for (std::string_view t : supported_source_types()) {
    if (!names.empty()) names += "、";
    names += t;
  }
  return fmt::format("不认识的视频源类型「{}」，已支持的源：{}", source_type, names);
}

std::vector<std::string> recording_args(std::vector<std::string> input, std::string pattern,
                                        std::uint32_t segment_seconds) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-y"};
  args.insert(args.end(), std::make_move_iterator(input.begin()),
              std::make_move_iterator(input.end()));
  const std::string seconds = std::to_string(segment_seconds);
  const std::string tail[] = {
      "-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
      "-force_key_frames", "expr:gte(t,n_forced*" + seconds + ")", "-f", "segment", "-segment_time",
      seconds, "-segment_format", "mp4", "-segment_format_options",
      std::string(kSegmentFormatOptions),
      // Each segment starts at time 0: the snapshot's seek from the end and concat joins rely
      // on it (ffmpeg 5.1 carries the timestamps on otherwise).
      "-reset_timestamps", "1", "-strftime", "1"};
  args.insert(args.end(), std::begin(tail), std::end(tail));
  args.push_back(std::move(pattern));
  return args;
}

std::expected<std::vector<std::string>, std::string> build_recording_command(
    const base::CratescopeSection& section, const std::filesystem::path& segment_dir,
    const SourceSettings& settings) {
  const VideoSourceAdapter* adapter = video_source_adapter_for(section.source_type);
  if (adapter == nullptr) return std::unexpected(unknown_source_text(section.source_type));
  auto input = adapter->input_args(settings);
  if (!input) return std::unexpected(input.error());
  // Paths are bytes here: the pattern goes on as it is, so ffmpeg writes where we list.
  return recording_args(std::move(*input), (segment_dir / kSegmentPattern).string(),
                        section.segment_seconds);
}

}  // namespace hub::recording
