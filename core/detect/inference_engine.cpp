/*
 * Picks the engine for a mode text. The text is trimmed and lower-cased first, so " Edge " gives
 * the edge engine; anything else, even an empty text, gives the simulation on the shared state.
 */
#include "core/detect/inference_engine.hpp"

#include "core/base/api_base.hpp"
#include "core/detect/edge_engine.hpp"
#include "core/detect/simulation_engine.hpp"

namespace hub::vision {

std::string normalize_inference_mode(std::string_view mode) {
  return base::ascii_lower(base::trim_white_space(mode)) == "edge" ? "edge" : "local";
}

std::unique_ptr<InferenceEngine> create_inference_engine(std::string_view mode,
                                                         std::string_view endpoint) {
  if (normalize_inference_mode(mode) == "edge") return new_edge_engine(endpoint);
  return std::make_unique<SimulationEngine>(shared_simulation_state());
}

}  // namespace hub::vision
