#pragma once
// A print operation under a job's time limit. At the limit the operation is stopped (its stop
// token and a cancellation) and given a short wind-down, so its transfers and connections are
// over before the caller reports the time-out; one that ignores both is left to end unobserved.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "core/print/document.hpp"
#include "core/print/print_tasks.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/task.hpp"
#include "core/rt/timeout.hpp"

namespace hub::print {

// How a bounded operation ended without its result.
struct NoResult {
  bool timed_out = false;
  std::string failure;  // what the operation threw, when it did not time out
  // At a time-out with progress: the step under way waited on the printer (else on the hub's
  // own work).
  bool stalled_at_printer = true;
};

// Runs the operation that make_op builds for a stop token as a task of its own, on the runtime
// behind the caller's strand, with `limit` and then `wind_down` read from `clock`. With
// `progress`, the limit counts from the operation's last step there (on the same clock): a
// document that keeps moving is never cut off, one that stands still for `limit` is, and the
// outcome tells whether it stood at the printer.
template <typename T, typename MakeOp>
boost::asio::awaitable<std::expected<T, NoResult>> within_deadline(
    MakeOp make_op, rt::Clock::duration limit, rt::Clock& clock, rt::Clock::duration wind_down,
    const DocProgress* progress = nullptr) {
  std::stop_source stop;
  auto out = std::make_shared<rt::Outcome<T>>();
  rt::Task task = rt::spawn(rt::runtime_executor(co_await boost::asio::this_coro::executor),
                            rt::fill_outcome(make_op(stop.get_token()), out));
  rt::Clock::time_point deadline = clock.now() + limit;
  for (;;) {
    // An operation that ended as the limit came has its own result, not a time-out.
    if (co_await rt::with_timeout(task.join(), deadline - clock.now(), clock) ||
        task.is_finished()) {
      if (out->value) co_return std::move(*out->value);
      co_return std::unexpected(NoResult{false, rt::exception_text(out->error)});
    }
    const auto last = progress != nullptr ? progress->last() : std::nullopt;
    if (!last || *last + limit <= clock.now()) break;
    deadline = *last + limit;
  }
  const bool at_printer = progress == nullptr || progress->at_printer.load();
  stop.request_stop();
  task.abort();
  (void)co_await rt::with_timeout(task.join(), wind_down, clock);
  co_return std::unexpected(NoResult{true, {}, at_printer});
}

// within_deadline with progress, on the clock and wind-down of the print tasks' environment.
template <typename T, typename MakeOp>
boost::asio::awaitable<std::expected<T, NoResult>> within_progress_deadline(
    MakeOp make_op, rt::Clock::duration limit, const PrintTaskEnv& env,
    std::shared_ptr<const DocProgress> progress) {
  auto bounded = within_deadline<T>(std::move(make_op), limit, *env.clock, env.wind_down_limit,
                                    progress.get());
  co_return co_await std::move(bounded);
}

// The same with the clock and wind-down of the print tasks' environment.
template <typename T, typename MakeOp>
boost::asio::awaitable<std::expected<T, NoResult>> within_deadline(MakeOp make_op,
                                                                   rt::Clock::duration limit,
                                                                   const PrintTaskEnv& env) {
  auto bounded = within_deadline<T>(std::move(make_op), limit, *env.clock, env.wind_down_limit);
  co_return co_await std::move(bounded);
}

}  // namespace hub::print
