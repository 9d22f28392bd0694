#include "core/platform/http_post.hpp"

#include <curl/curl.h>

#include <memory>

namespace hub::platform::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlText {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

std::optional<std::string> url_without_credentials(std::string_view url) {
  const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, CurlText> out(raw);
  return std::string(out.get());
}

boost::asio::awaitable<Result> post(PostRequest request, boost::asio::thread_pool& pool,
                                    std::stop_token stop) {
  auto url = url_without_credentials(request.url);
  if (!url) {
    co_return std::unexpected(
        Error{Failure::InvalidRequest, "the address is not a valid URL", {}, {}});
  }
  ClientOptions options;
  options.time_limit = request.time_limit;
  options.body_limit = request.body_limit;
  options.idle_slots = 1;
  const Client client = Client::create(options);
  Request r;
  r.method = Method::Post;
  r.url = std::move(*url);
  r.headers = std::move(request.headers);
  r.headers.push_back({"Content-Type", std::move(request.content_type)});
  r.body = std::move(request.body);
  auto result = co_await client.send(std::move(r), pool, std::move(stop));
  co_return result;
}

}  // namespace hub::platform::http
