#pragma once
// The pool on which the WebSocket actions run their blocking calls (device opens, waits for a
// reading), so that they never hold up the service's io threads.
#include <boost/asio/thread_pool.hpp>

namespace hub::ws {

// Set once at start-up to the service runtime's pool; nullptr goes back to the fallback.
void set_ws_blocking_pool(boost::asio::thread_pool* pool);
// The pool set, else a pool of the process's own.
boost::asio::thread_pool& ws_blocking_pool();

}  // namespace hub::ws
