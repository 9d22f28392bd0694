#include "core/ws/blocking_pool.hpp"

#include <atomic>

namespace hub::ws {
namespace {

std::atomic<boost::asio::thread_pool*> g_pool{nullptr};

}  // namespace

void set_ws_blocking_pool(boost::asio::thread_pool* pool) { g_pool.store(pool); }

boost::asio::thread_pool& ws_blocking_pool() {
  if (auto* pool = g_pool.load()) return *pool;
  // Scale reads can wait 30 s each: room for four of them besides the print calls.
  static boost::asio::thread_pool own(8);
  return own;
}

}  // namespace hub::ws
