#pragma once
// Helpers shared by the rt tests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "core/rt/detail/event.hpp"
#include "core/rt/runtime.hpp"

namespace hub::rt::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Gate = std::shared_ptr<detail::Event>;

inline Gate make_gate() { return std::make_shared<detail::Event>(); }

// A deadline for waits that only fail when something is broken (hangs), never by timing.
inline constexpr auto kHangLimit = 60s;

// Waits (off the io threads) for a future; fails the test instead of hanging.
template <typename T>
T get_or_fail(std::future<T>& f) {
  if (f.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out waiting: lost wake-up?";
    std::abort();
  }
  return f.get();
}

// Yields once to the executor, letting other ready work run.
inline asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace hub::rt::test
