#pragma once
// One decoded camera frame, as the frame pump hands it to the detectors.
#include <chrono>
#include <cstdint>
#include <vector>

namespace hub::vision {

struct AnalysisFrame {
  std::vector<std::uint8_t> rgb;  // R, G, B per pixel, rows top to bottom, no padding
  std::chrono::system_clock::time_point captured_at;  // when the pump began decoding it
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace hub::vision
