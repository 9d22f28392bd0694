#pragma once
// Camera frames drawn in code for the detector tests and benchmarks: grey patterns (R = G = B,
// so the grey conversion gives the drawn level back), noise and checkerboards.
#include <cstdint>
#include <functional>
#include <random>

#include "core/detect/analysis_frame.hpp"

namespace hub::testing {

// Grey level `level(x, y)` at every pixel.
inline vision::AnalysisFrame gray_frame(
    std::uint32_t w, std::uint32_t h,
    const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& level) {
  vision::AnalysisFrame f;
  f.width = w;
  f.height = h;
  f.rgb.resize(std::size_t{w} * h * 3);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x, i += 3) {
      const std::uint8_t v = level(x, y);
      f.rgb[i] = f.rgb[i + 1] = f.rgb[i + 2] = v;
    }
  }
  return f;
}

inline vision::AnalysisFrame solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  return gray_frame(w, h, [level](std::uint32_t, std::uint32_t) { return level; });
}

// Independent random bytes in every channel; the same seed draws the same frame.
inline vision::AnalysisFrame noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  vision::AnalysisFrame f;
  f.width = w;
  f.height = h;
  f.rgb.resize(std::size_t{w} * h * 3);
  std::mt19937 rng(seed);
  for (auto& b : f.rgb) b = static_cast<std::uint8_t>(rng() >> 24);
  return f;
}

inline vision::AnalysisFrame checkerboard_frame(std::uint32_t w, std::uint32_t h,
                                                std::uint32_t square, std::uint8_t dark,
                                                std::uint8_t light) {
  return gray_frame(w, h, [=](std::uint32_t x, std::uint32_t y) {
    return ((x / square + y / square) % 2 == 0) ? dark : light;
  });
}

}  // namespace hub::testing
