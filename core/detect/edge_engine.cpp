/*
 * Sends one inference request to a box over HTTP and folds the outcome into ok or unavailable. run
 * builds the JSON body and hands copies to edge_infer_with_timeout, which races the transport
 * against the engine's timeout; the default transport goes through post_inference_request, where
 * the blocking call runs on a small private pool. Error texts from the transport stop at the race:
 * the outcome carries only a fixed message. Cancellation by the caller is passed on as an
 * exception instead.
 */
#include "core/detect/edge_engine.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/api_base.hpp"
#include "core/cloud/reply_text.hpp"
#include "core/platform/http_post.hpp"
#include "core/platform/http_status.hpp"
#include "core/rt/timeout.hpp"

namespace hub::vision {
namespace {

namespace asio = boost::asio;
using Reply = std::expected<nlohmann::json, std::string>;

// Used twice: as the limit of the HTTP call itself and as the race timeout that new_edge_engine
// gives its engines.
constexpr auto kEdgeTimeout = std::chrono::seconds(2);
constexpr std::string_view kNotConfigured =
    "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）";
constexpr std::string_view kUnreachable = "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）";

// The blocking HTTP calls of the edge requests; created on first use and kept for the
// process, so an engine needs nothing from its caller.
asio::thread_pool& edge_http_pool() {
  // Two threads, so a third request issued while both are busy waits for one, and that wait counts
  // against the engine's timeout.
  static asio::thread_pool pool(2);
  return pool;
}

class PostInferenceTransport final : public HttpTransport {
 public:
  asio::awaitable<Reply> post_json(std::string url, nlohmann::json body) override {
    return post_inference_request(std::move(url), std::move(body));
  }
};

// Holds the transport for as long as the request runs, which may outlive the engine.
asio::awaitable<Reply> post_with(std::shared_ptr<HttpTransport> transport, std::string url,
                                 nlohmann::json body) {
  auto reply = co_await transport->post_json(std::move(url), std::move(body));
  co_return reply;
}

asio::awaitable<InferenceOutcome> edge_infer_with_timeout(
    std::string url, nlohmann::json body, std::chrono::milliseconds timeout,
    std::shared_ptr<HttpTransport> transport) {
  // An empty endpoint plus the suffix that run appends is exactly this string, so nothing is sent
  // when no address is set.
  if (url == "/infer")
    co_return inference_outcome_new("unavailable", std::string(kNotConfigured), {});
  // Starts out as timed out, so an exception swallowed below ends in the same unavailable outcome
  // as a real timeout.
  std::expected<Reply, rt::TimedOut> raced = std::unexpected(rt::TimedOut{});
  try {
    auto op = post_with(std::move(transport), std::move(url), std::move(body));
    raced = co_await rt::with_timeout(std::move(op), timeout);
  } catch (const boost::system::system_error& e) {
    // Our own caller gave up: that is not the box's failure.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // A transport that throws failed like one that returned an error.
  }
  // The outer level fails on a timeout, the inner one when the transport returned an error; that
  // error's text is dropped.
  if (!raced || !*raced) {
    co_return inference_outcome_new("unavailable", std::string(kUnreachable), {});
  }
  co_return inference_outcome_new("ok", "边缘推理已完成", std::move(**raced));
}

}  // namespace

InferenceOutcome inference_outcome_new(std::string status, std::string message,
                                       std::optional<nlohmann::json> result) {
  return InferenceOutcome{std::move(status), std::move(message), std::move(result)};
}

asio::awaitable<Reply> post_inference_request(std::string url, nlohmann::json body,
                                              std::size_t body_limit) {
  platform::http::PostRequest request;
  request.url = std::move(url);
  request.content_type = "application/json";
  // With the replace handler, invalid UTF-8 in a string is sent as the replacement character; the
  // default handler would throw from dump.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.time_limit = kEdgeTimeout;
  request.body_limit = body_limit;
  auto res = co_await platform::http::post(std::move(request), edge_http_pool());
  using platform::http::Failure;
  if (!res) {
    const auto& e = res.error();
    if (e.failure == Failure::Setup)
      co_return std::unexpected("推理请求客户端初始化失败：" + e.text);
    // The reply had begun: the body broke off or was too large.
    if (e.failure == Failure::BodyTooLarge || e.status) {
      co_return std::unexpected("读取推理响应失败：" + e.text);
    }
    co_return std::unexpected("边缘推理盒子不可达：" + e.text);
  }
  // For a status outside 2xx the body is ignored, even if it holds JSON, and only the status is
  // reported.
  if (res->status < 200 || res->status > 299) {
    co_return std::unexpected("边缘推理盒子返回 " + platform::http::status_text(res->status));
  }
  const std::string text = cloud::reply_body_text(res->headers, res->body);
  // Only the syntax is checked: a reply of plain null or a number is also passed on as the result.
  try {
    co_return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(std::string("推理响应无法解析：") + e.what());
  }
}

std::shared_ptr<HttpTransport> default_http_transport() {
  return std::make_shared<PostInferenceTransport>();
}

EdgeInferenceEngine::EdgeInferenceEngine(std::string endpoint, std::chrono::milliseconds timeout,
                                         std::shared_ptr<HttpTransport> transport)
    : endpoint_(std::move(endpoint)), timeout_(timeout), transport_(std::move(transport)) {}

// Not a coroutine: the operation takes copies now and never touches the engine again.
asio::awaitable<InferenceOutcome> EdgeInferenceEngine::run(InferenceRequest request) {
  nlohmann::json body = nlohmann::json::object();
  body["image_base64"] = std::move(request.image_base64);
  // The key is sent even without a context, as JSON null.
  body["context"] = request.context ? nlohmann::json(std::move(*request.context)) : nullptr;
  return edge_infer_with_timeout(endpoint_ + "/infer", std::move(body), timeout_, transport_);
}

std::unique_ptr<EdgeInferenceEngine> new_edge_engine(std::string_view endpoint) {
  return new_edge_engine(endpoint, default_http_transport());
}

std::unique_ptr<EdgeInferenceEngine> new_edge_engine(std::string_view endpoint,
                                                     std::shared_ptr<HttpTransport> transport) {
  // Blanks go first so that slashes before them are reached: " box// " becomes "box". A lone "/"
  // becomes empty, and run then reports the box as not configured.
  std::string_view trimmed = base::trim_white_space(endpoint);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::make_unique<EdgeInferenceEngine>(std::string(trimmed), kEdgeTimeout,
                                               std::move(transport));
}

}  // namespace hub::vision
