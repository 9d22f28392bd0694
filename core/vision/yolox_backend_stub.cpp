// Stands in for the model loader until it is built: no model, so intrusion detection reports
// that its backend is unavailable.
#include "core/vision/yolox_backend.hpp"

namespace hub::vision {

std::shared_ptr<DetectionBackend> shared_yolox_backend() { return nullptr; }

boost::asio::thread_pool& inference_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}

}  // namespace hub::vision
