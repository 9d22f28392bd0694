#pragma once
// The client of an edge inference box: the check picture and plan go to "{endpoint}/infer" as
// JSON, and the box's JSON reply, within 2 s, is the verdict. Every failure becomes
// "unavailable"; nothing is retried or logged here.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/detect/inference_engine.hpp"

namespace hub::vision {

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // The JSON value of the reply, or an error text. The operation owns what it uses.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> post_json(
      std::string url, nlohmann::json body) = 0;
};

// The largest reply body taken from a box.
inline constexpr std::size_t kEdgeReplyLimit = std::size_t{4} << 20;

// One POST with a client of its own that gives up after 2 s. Errors begin with
// "推理请求客户端初始化失败：", "边缘推理盒子不可达：", "读取推理响应失败：" (the body broke off or
// passed `body_limit`), "边缘推理盒子返回 " (status and reason) or "推理响应无法解析：".
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> post_inference_request(
    std::string url, nlohmann::json body, std::size_t body_limit = kEdgeReplyLimit);

// The transport that sends with post_inference_request.
std::shared_ptr<HttpTransport> default_http_transport();

class EdgeInferenceEngine final : public InferenceEngine {
 public:
  EdgeInferenceEngine(std::string endpoint, std::chrono::milliseconds timeout,
                      std::shared_ptr<HttpTransport> transport);

  std::string name() const override { return "edge"; }
  boost::asio::awaitable<InferenceOutcome> run(InferenceRequest request) override;

  // Without trailing "/".
  const std::string& endpoint() const { return endpoint_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string endpoint_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<HttpTransport> transport_;
};

// Trims blanks around `endpoint` and removes every trailing "/"; 2 s, the default transport.
std::unique_ptr<EdgeInferenceEngine> new_edge_engine(std::string_view endpoint);
// The same with another transport.
std::unique_ptr<EdgeInferenceEngine> new_edge_engine(std::string_view endpoint,
                                                     std::shared_ptr<HttpTransport> transport);

}  // namespace hub::vision
