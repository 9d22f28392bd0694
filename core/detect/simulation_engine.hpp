#pragma once
// The local inference engine: five simple image checks on fixed thresholds that stand in for a
// vision model when no edge box is used. Only "anomaly" keeps state between runs.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/detect/analysis_frame.hpp"
#include "core/detect/inference_engine.hpp"

namespace hub::vision {

// The luma picture of the last working image an "anomaly" check saw.
struct AnomalyBaseline {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;  // one byte per pixel, rows top to bottom
};

struct SimulationState {
  std::mutex mutex;
  std::optional<AnomalyBaseline> baseline;
};

// A new state with no baseline.
std::shared_ptr<SimulationState> init_shared_simulation_state();
// The one state of the process, made on first use.
std::shared_ptr<SimulationState> shared_simulation_state();

// The check plan as the engine reads it.
struct CheckPlan {
  std::string check;  // "count", "match", "seal", "label" or "anomaly"
  std::optional<std::uint32_t> expected_count;
};

// Reads the plan text; a missing, malformed or unknown plan gives the "not_configured" outcome.
std::expected<CheckPlan, InferenceOutcome> read_check_plan(
    const std::optional<std::string>& context);

// The decoded picture, cut down by nearest neighbour to 320 pixels across when wider.
AnalysisFrame working_image(AnalysisFrame decoded);

// Runs the plan's check on a working image.
InferenceOutcome run_check(SimulationState& state, const CheckPlan& plan,
                           const AnalysisFrame& image);

// One whole run: plan, base64, JPEG, working image, check. Never fails but through the status.
InferenceOutcome simulate_check(SimulationState& state, const InferenceRequest& request);

class SimulationEngine final : public InferenceEngine {
 public:
  explicit SimulationEngine(std::shared_ptr<SimulationState> state) : state_(std::move(state)) {}
  std::string name() const override { return "local"; }
  // The check runs here, before the returned operation is awaited.
  boost::asio::awaitable<InferenceOutcome> run(InferenceRequest request) override;
  const std::shared_ptr<SimulationState>& state() const { return state_; }

 private:
  std::shared_ptr<SimulationState> state_;
};

// Image helpers; a mask is W x H bytes, row-major, one per pixel.
using Rgb = std::array<std::uint8_t, 3>;
// The per-channel median of pixels sampled every third column along the top and bottom rows
// and every third row along the left and right columns.
Rgb border_background_rgb(const AnalysisFrame& image);
// 1 where the sum of channel differences to `background` exceeds 90.
std::vector<std::uint8_t> pixel_change_mask(const AnalysisFrame& image, Rgb background);
// Sizes of the 4-connected regions of at least max(24, W*H/400) pixels, largest first.
std::vector<std::uint32_t> count_blobs(const std::vector<std::uint8_t>& mask, std::uint32_t width,
                                       std::uint32_t height);
std::vector<std::uint8_t> sim_pixels_to_luma(const AnalysisFrame& image);
// (W+1) x (H+1) sums, row and column 0 zero.
std::vector<std::uint32_t> integral_image(const std::vector<std::uint8_t>& mask,
                                          std::uint32_t width, std::uint32_t height);
// The largest mean of a w x h window whose corner lies on multiples of 8; 0 when it does not fit.
float max_window_mean(const std::vector<std::uint32_t>& table, std::uint32_t width,
                      std::uint32_t height, std::uint32_t w, std::uint32_t h);

}  // namespace hub::vision
