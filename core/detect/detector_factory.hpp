#pragma once
// Detectors made from their kind's id, freshly set to their built-in defaults: the health pack
// answers for its two kinds and hands every other id to the operational pack.
#include <memory>
#include <string_view>

#include "core/detect/detector.hpp"

namespace hub::vision {

// None for an unknown id (compared exactly); the caller logs and skips it.
std::unique_ptr<Detector> create_health_detector(std::string_view id);
// "intrusion" loads the shared model on the first call in the process.
std::unique_ptr<Detector> create_ops_detector(std::string_view id);

}  // namespace hub::vision
