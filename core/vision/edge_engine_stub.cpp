// Stands in for the edge box client until it is merged: every run is "unavailable".
#include "core/vision/edge_engine.hpp"

namespace hub::vision {

InferenceOutcome inference_outcome_new(std::string status, std::string message,
                                       std::optional<nlohmann::json> result) {
  return InferenceOutcome{std::move(status), std::move(message), std::move(result)};
}

namespace {
class StubEdgeEngine final : public InferenceEngine {
 public:
  std::string name() const override { return "edge"; }
  boost::asio::awaitable<InferenceOutcome> run(InferenceRequest) override {
    co_return inference_outcome_new(
        "unavailable", "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）", std::nullopt);
  }
};
}  // namespace

std::unique_ptr<InferenceEngine> new_edge_engine(std::string_view) {
  return std::make_unique<StubEdgeEngine>();
}

}  // namespace hub::vision
