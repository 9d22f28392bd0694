#pragma once
// The steps of one YOLOX-Nano run, exposed for the tests and the benchmark: letterbox, row
// decoding, post-processing, and a backend built from model bytes outside the shared slot.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/detect/detector.hpp"

namespace hub::vision {

inline constexpr std::uint32_t kYoloxInputSize = 416;
inline constexpr std::size_t kYoloxRowWidth = 85;  // cx, cy, w, h, objectness, 80 classes
inline constexpr std::size_t kYoloxAnchors = 3549;
inline constexpr float kYoloxScoreThreshold = 0.1F;
inline constexpr std::string_view kYoloxBackendName = "yolox_nano_opencv";

using YoloxRow = std::array<float, kYoloxRowWidth>;

struct Letterbox {
  double r = 0;  // min(S / W, S / H)
  std::uint32_t drawn_w = 0;
  std::uint32_t drawn_h = 0;
};

// Draws the frame at the top-left of an S×S canvas (nearest neighbour, channel-first R, G, B
// planes, bytes / 255), the rest 114/255. `canvas` holds 3·S·S floats. The frame must hold at
// least 3·W·H bytes and W, H ≥ 1.
Letterbox yolox_letterbox(const AnalysisFrame& frame, std::uint32_t s, float* canvas);

// Output rows (row i at out + i·85) to canvas-pixel boxes, across the stride 8, 16, 32 grids;
// cells past row n are skipped.
std::vector<YoloxRow> decode_yolox_rows(const float* out, std::size_t n, std::uint32_t s);

// Scored, un-letterboxed, clamped, sorted and suppressed per class; labelled COCO detections.
std::vector<Detection> yolox_postprocess(const std::vector<YoloxRow>& rows, double r,
                                         std::uint32_t width, std::uint32_t height,
                                         float threshold);

// A backend with a model of its own (not the shared one), loaded from ONNX bytes; the error is
// the failed load step's text.
std::expected<std::shared_ptr<DetectionBackend>, std::string> make_yolox_backend(
    std::string_view onnx_bytes);

}  // namespace hub::vision
