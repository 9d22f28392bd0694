#pragma once
// The one YOLOX-Nano model of the process, behind the intrusion detectors of every camera.
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "core/detect/detector.hpp"

namespace hub::vision {

// Loads the verified model on the first call (never retried) and hands out a handle to it, or
// none when the model is missing, refused or fails to load. Concurrent first calls load once.
std::shared_ptr<DetectionBackend> shared_yolox_backend();

// The one thread on which intrusion evaluations run, so inference never blocks an io thread.
boost::asio::thread_pool& inference_pool();

}  // namespace hub::vision
