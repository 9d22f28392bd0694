// Stands in for the worker reconcile until it is built; starts no worker.
#include "core/vision/worker_reconcile.hpp"

namespace hub::vision {

boost::asio::awaitable<void> reconcile_detect_workers(std::vector<WorkerSpec> /*specs*/,
                                                      std::shared_ptr<DetectRuntime> /*runtime*/) {
  co_return;
}

}  // namespace hub::vision
