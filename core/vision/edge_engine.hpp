#pragma once
// The client of an edge inference box on the local network.
#include <memory>
#include <string_view>

#include "core/vision/inference_engine.hpp"

namespace hub::vision {

std::unique_ptr<InferenceEngine> new_edge_engine(std::string_view endpoint);

}  // namespace hub::vision
