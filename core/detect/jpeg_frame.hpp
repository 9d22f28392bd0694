#pragma once
// JPEG images of camera frames: cutting them from ffmpeg's MJPEG pipe, decoding to RGB, and
// encoding key frames.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/detect/analysis_frame.hpp"

namespace hub::vision {

// Removes and returns the first complete JPEG image in `buffer` (from FF D8 to FF D9).
std::optional<std::vector<std::uint8_t>> take_jpeg_frame(std::vector<std::uint8_t>& buffer);
// Error: "JPEG 解码失败：" and the decoder's text. Refuses anything that is not a JPEG.
std::expected<AnalysisFrame, std::string> decode_jpeg_frame(
    const std::vector<std::uint8_t>& bytes, std::chrono::system_clock::time_point captured_at);
// Baseline JPEG, 8-bit RGB, quality 75; none when `rgb` is short or encoding fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg_frame(const AnalysisFrame& frame);

}  // namespace hub::vision
