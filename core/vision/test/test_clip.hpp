#pragma once
// A short H.264 test clip (320x240, 10 fps, a key frame each second) made by ffmpeg.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/rt/process.hpp"

namespace hub::vision::test {

// True when ffmpeg wrote the clip.
inline bool make_test_clip(const std::filesystem::path& path, int seconds) {
  const auto made =
      rt::run_capture({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc=size=320x240:rate=10", "-t", std::to_string(seconds), "-c:v",
                       "libx264", "-g", "10", "-pix_fmt", "yuv420p", path.string()},
                      std::chrono::seconds(60));
  return made && made->status.success();
}

}  // namespace hub::vision::test
