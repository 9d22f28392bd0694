#pragma once
// Running blocking work on the blocking pool from a coroutine.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/rt/detail/event.hpp"

namespace hub::rt {

namespace detail {

// Where a pool job leaves its result; shared, so a caller that gave up leaves it behind safely.
template <typename R>
struct BlockingResult : Event {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> : Event {
  bool value = false;
  std::exception_ptr error;
};

// Sets the event even when the pool drops the job unrun (pool stopped).
template <typename R>
struct FinishOnExit {
  std::shared_ptr<BlockingResult<R>> out;
  explicit FinishOnExit(std::shared_ptr<BlockingResult<R>> o) : out(std::move(o)) {}
  FinishOnExit(FinishOnExit&&) = default;
  ~FinishOnExit() {
    if (out) out->set();
  }
};

// The pool job. `done` is declared first so that f (and what it owns) is gone before the
// awaiter resumes.
template <typename R, typename F>
struct BlockingJob {
  FinishOnExit<R> done;
  F f;
  void operator()() {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        done.out->value = true;
      } else {
        done.out->value.emplace(f());
      }
    } catch (...) {
      done.out->error = std::current_exception();
    }
  }
};

// Throws operation_aborted: the pool dropped the job before running it.
[[noreturn]] void throw_job_dropped();

// What the finished job gave: its value, or its exception rethrown.
template <typename R>
R take_result(BlockingResult<R>& out) {
  if (out.error) std::rethrow_exception(out.error);
  if (!out.value) throw_job_dropped();
  if constexpr (!std::is_void_v<R>) return std::move(*out.value);
}

}  // namespace detail

// Runs f() on `pool`; the result comes back to the awaiting coroutine, and an exception thrown
// by f is rethrown there. Cancelling the wait (a time limit) returns at once with
// operation_aborted while f runs on; its result is then dropped. f must own what it uses.
template <typename F>
auto spawn_blocking(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::BlockingResult<R>>();
  boost::asio::post(pool, detail::BlockingJob<R, F>{detail::FinishOnExit<R>(out), std::move(f)});
  co_await out->wait();
  co_return detail::take_result(*out);
}

// spawn_blocking for work a lock holder must see through: a cancellation does not cut the
// wait short; it is rethrown as operation_aborted once f has finished, so nothing the caller
// guards is let go while f still writes from it.
template <typename F>
auto spawn_blocking_to_end(boost::asio::thread_pool& pool, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::BlockingResult<R>>();
  boost::asio::post(pool, detail::BlockingJob<R, F>{detail::FinishOnExit<R>(out), std::move(f)});
  bool cancelled = false;
  while (!out->is_set()) {
    bool aborted = false;
    try {
      co_await out->wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) throw;
      aborted = true;
    }
    if (aborted) {
      cancelled = true;
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
  if (cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return detail::take_result(*out);
}

}  // namespace hub::rt
