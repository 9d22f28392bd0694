#pragma once
// One POST with a client of its own: a time limit on the whole request, a cap on the reply
// body, http and https only, no redirects, and never the user name or password of the URL (the
// HTTP library would send them as Basic authentication, in clear over http).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/platform/http.hpp"

namespace hub::platform::http {

struct PostRequest {
  std::string url;
  std::string content_type;
  std::string body;
  Headers headers;
  std::chrono::milliseconds time_limit = std::chrono::seconds(10);
  std::size_t body_limit = std::size_t{4} << 20;
};

// The URL without user name, password and login options; none when it does not parse.
std::optional<std::string> url_without_credentials(std::string_view url);

// On `pool`; cancelling the waiting coroutine aborts the transfer.
boost::asio::awaitable<Result> post(PostRequest request, boost::asio::thread_pool& pool,
                                    std::stop_token stop = {});

}  // namespace hub::platform::http
