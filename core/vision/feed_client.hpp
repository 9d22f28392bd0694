#pragma once
// The REST client of one cycle of a camera feed.
#include <boost/asio/thread_pool.hpp>
#include <functional>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/platform/http.hpp"

namespace hub::vision {

// Over `http()` when given (tests trust their own CA there), else a client of its own.
cloud::CloudClient feed_client(const cloud::CloudContext& ctx, boost::asio::thread_pool& pool,
                               const std::function<platform::http::Client()>& http);

}  // namespace hub::vision
