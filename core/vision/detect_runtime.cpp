#include "core/vision/detect_runtime.hpp"

#include <system_error>

namespace hub::vision {

std::shared_ptr<DetectRuntime> new_detect_runtime(const std::filesystem::path& dir,
                                                  std::shared_ptr<IngestState> ingest) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::filesystem::create_directories(dir / "clips", ignored);
  return std::make_shared<DetectRuntime>(dir, std::move(ingest));
}

}  // namespace hub::vision
