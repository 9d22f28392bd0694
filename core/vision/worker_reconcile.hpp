#pragma once
// Keeps one detection worker per covered camera, restarting a worker only when its camera's
// fingerprint changed.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "core/vision/detect_runtime.hpp"
#include "core/vision/worker_spec.hpp"

namespace hub::vision {

boost::asio::awaitable<void> reconcile_detect_workers(std::vector<WorkerSpec> specs,
                                                      std::shared_ptr<DetectRuntime> runtime);

}  // namespace hub::vision
