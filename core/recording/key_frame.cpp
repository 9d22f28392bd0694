/*
 * Turns one position in a recorded segment into JPEG bytes in memory. extract_key_frame settles
 * the temporary folder first, then the ffmpeg path, and only then starts the tool, so a missing
 * folder or tool ends the call before a child exists. The output name depends on the label alone,
 * so two calls sharing a label would write the same file.
 */
#include "core/recording/key_frame.hpp"

#include <fmt/format.h>

#include "core/platform/fs.hpp"
#include "core/recording/ffmpeg_tool.hpp"
#include "core/recording/temp_files.hpp"

namespace hub::recording {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
std::string concat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}
}  // namespace

std::string key_frame_file_name(std::string_view label) {
  return "cratescope-kf-" + temp_file_key(label) + ".jpg";
}

std::vector<std::string> key_frame_args(const std::string& segment_path, double offset_seconds,
                                        const fs::path& out) {
  // With -ss ahead of -i ffmpeg seeks in the input instead of decoding up to the offset; -y lets
  // it overwrite a file left under the same name.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-ss",
          fmt::format("{:.3f}", offset_seconds),
          "-i",
          segment_path,
          "-frames:v",
          "1",
          "-q:v",
          "3",
          "-y",
          out.string()};
}

asio::awaitable<std::expected<std::string, std::string>> extract_key_frame(
    std::string segment_path, std::string label, double offset_seconds, rt::Clock::duration limit) {
  const auto dir = cratescope_temp_dir();
  if (!dir) co_return std::unexpected(concat(kKeyFrameStartFailed, dir.error()));
  const fs::path out = *dir / key_frame_file_name(label);
  const auto ffmpeg = co_await find_kept_working_ffmpeg();
  if (!ffmpeg) co_return std::unexpected(std::string(kKeyFrameNoFfmpeg));
  std::vector<std::string> argv = key_frame_args(segment_path, offset_seconds, out);
  argv.insert(argv.begin(), ffmpeg->string());
  auto run = co_await run_tool_within(std::move(argv), limit);
  std::error_code ec;
  // A timeout or a bad exit status means that ffmpeg did start, so those keep the remembered path;
  // a failed start drops it.
  if (!run && !run.error().timed_out) {
    distrust_kept_ffmpeg();
    co_return std::unexpected(concat(kKeyFrameStartFailed, run.error().text));
  }
  if (!run || !run->success()) {
    fs::remove(out, ec);
    co_return std::unexpected(std::string(kKeyFrameFailed));
  }
  auto bytes = platform::read_file(out);
  if (!bytes) co_return std::unexpected(concat(kKeyFrameReadFailed, bytes.error()));
  fs::remove(out, ec);
  co_return std::move(*bytes);
}

}  // namespace hub::recording
