#pragma once
// The engines that judge a packing check picture: the local simulation and an edge box.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hub::vision {

struct InferenceRequest {
  std::string image_base64;            // a JPEG in base64
  std::optional<std::string> context;  // the check plan as JSON text
};

struct InferenceOutcome {
  std::string status;  // "ok", "unavailable", "not_configured", ...
  std::string message;
  std::optional<nlohmann::json> result;
};

InferenceOutcome inference_outcome_new(std::string status, std::string message,
                                       std::optional<nlohmann::json> result);

class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;
  virtual std::string name() const = 0;  // "local" or "edge"
  // The operation owns copies of what it needs; it does not borrow the engine.
  virtual boost::asio::awaitable<InferenceOutcome> run(InferenceRequest request) = 0;
};

// "edge" or "local".
std::string normalize_inference_mode(std::string_view mode);
std::unique_ptr<InferenceEngine> create_inference_engine(std::string_view mode,
                                                         std::string_view endpoint);

}  // namespace hub::vision
