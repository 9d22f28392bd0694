#pragma once
// A short H.264 test clip (320x240 at 10 fps unless asked otherwise, a key frame each second)
// made by ffmpeg.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/rt/process.hpp"

namespace hub::vision::test {

// True when ffmpeg wrote the clip. `size` is ffmpeg's "WxH".
inline bool make_test_clip(const std::filesystem::path& path, int seconds,
                           const std::string& size = "320x240", int rate = 10) {
  const auto made = rt::run_capture(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
       "testsrc=size=" + size + ":rate=" + std::to_string(rate), "-t", std::to_string(seconds),
       "-c:v", "libx264", "-g", std::to_string(rate), "-pix_fmt", "yuv420p", path.string()},
      std::chrono::seconds(60));
  return made && made->status.success();
}

}  // namespace hub::vision::test
