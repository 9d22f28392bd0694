#pragma once
// The generated YOLOX test models (testing/yolox_models.py): planted.onnx (known rows),
// classes84.onnx, batch2.onnx, fewer_rows.onnx, truncated.onnx, picture.onnx (a "person" per
// bright stride-32 cell) and nano_sized.onnx (for the benchmark). Link hub_yolox_models.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/fs.hpp"

namespace hub::testing {

inline std::filesystem::path yolox_test_model(std::string_view name) {
  return std::filesystem::path(HUB_YOLOX_MODEL_DIR) / name;
}

// The model's bytes; empty when it cannot be read (the test then fails on its own checks).
inline std::string yolox_test_model_bytes(std::string_view name) {
  return hub::platform::read_file(yolox_test_model(name)).value_or(std::string());
}

// Places the model as yolox_nano.onnx in `dir` (the model directory a test points
// VISION_MODEL_DIR at) and returns its bytes.
inline std::string install_yolox_model(std::string_view name, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string bytes = yolox_test_model_bytes(name);
  (void)hub::platform::write_file_atomic(dir / "yolox_nano.onnx", bytes);
  return bytes;
}

}  // namespace hub::testing
