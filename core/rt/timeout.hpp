#pragma once
// A time limit that returns when it fires, without waiting for the operation to finish.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "core/rt/clock.hpp"

namespace hub::rt {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

namespace detail {
// Runs `op` and a sleep of `limit` side by side on a fresh strand; true when op ended first
// (its exception is rethrown), false when the limit fired. The loser is cancelled, not awaited.
boost::asio::awaitable<bool> race_limit(boost::asio::awaitable<void> op, Clock::duration limit,
                                        Clock& clock);

template <typename T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op,
                                         std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs op under a time limit read from `clock`. When the limit fires first, op is sent a
// cancellation (so timers and sockets stop) but is not waited for; a late result is dropped.
// Because op may outlive this call, it must own what it uses (pass values, or shared pointers).
// An exception of op is rethrown; cancelling the caller cancels both and throws
// operation_aborted.
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(boost::asio::awaitable<T> op,
                                                                Clock::duration limit,
                                                                Clock& clock = system_clock()) {
  auto out = std::make_shared<std::optional<T>>();
  const bool finished =
      co_await detail::race_limit(detail::keep_result(std::move(op), out), limit, clock);
  if (!finished) co_return std::unexpected(TimedOut{});
  co_return std::move(**out);
}

// The same for an operation without a result.
boost::asio::awaitable<std::expected<void, TimedOut>> with_timeout(boost::asio::awaitable<void> op,
                                                                   Clock::duration limit,
                                                                   Clock& clock = system_clock());

}  // namespace hub::rt
