#pragma once
// Handles of spawned coroutines.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hub::rt {

namespace detail {
struct TaskState;
}

enum class TaskEnd {
  Completed,  // the body returned
  Aborted,    // it ended with operation_aborted (abort(), or a cancelled operation)
  Failed,     // it threw anything else (also reported, see set_task_failure_reporter)
};

// A spawned coroutine. Dropping the handle detaches it: the task runs on.
class Task {
 public:
  Task() = default;

  // Cancels the task: it sees operation_aborted at its current or next suspension point.
  // Does nothing once it has finished. Any thread.
  void abort();
  // True once the body has ended (any way). Any thread.
  bool is_finished() const;
  // Completes when the task has ended, with how it ended.
  boost::asio::awaitable<TaskEnd> join() const;
  // False for a default-constructed handle.
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend Task spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body);
  std::shared_ptr<detail::TaskState> st_;
};

// The executor under a strand (`ex` itself when it is none): a task spawned from inside a
// strand then does not queue behind that strand's work.
boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex);

// True when `ex` is a strand (of either kind runtime_executor looks through).
bool is_strand(const boost::asio::any_io_executor& ex);

// Starts `body` on a strand of its own over `ex`, so its steps never run in parallel.
// Give the body its inputs as coroutine parameters, not as captures of a temporary lambda.
Task spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body);

// Runs `body` as a task on a strand of its own over runtime_executor(`ex`) and waits for its
// end even when the waiting coroutine is cancelled meanwhile (a deadline): the body is not
// aborted, and the waiter then ends with operation_aborted once the body has ended. For a span
// whose effects must land together. What the body throws stays with the task.
boost::asio::awaitable<void> run_to_end(boost::asio::any_io_executor ex,
                                        boost::asio::awaitable<void> body);

// What a body gave: its value, or what it threw. Filled by fill_outcome, which never throws,
// so a task running it always completes.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
boost::asio::awaitable<void> fill_outcome(boost::asio::awaitable<T> body,
                                          std::shared_ptr<Outcome<T>> out) {
  try {
    out->value.emplace(co_await std::move(body));
  } catch (...) {
    out->error = std::current_exception();
  }
}

// Runs `body` as a task on a strand of its own over `ex` and gives back what it returns or
// throws. A cancellation of the waiting coroutine aborts the task, and the wait goes on until
// the body has ended. Use this rather than co_spawn(other executor, body, use_awaitable):
// Asio 1.81 forwards that cancellation through a raw pointer into the spawn's frame, which a
// body ending on another thread meanwhile has already freed.
template <typename T>
boost::asio::awaitable<T> run_on_own_strand(boost::asio::any_io_executor ex,
                                            boost::asio::awaitable<T> body) {
  auto out = std::make_shared<Outcome<T>>();
  Task task = spawn(std::move(ex), fill_outcome(std::move(body), out));
  for (;;) {
    bool cancelled = false;
    try {
      (void)co_await task.join();
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::operation_aborted) throw;
      cancelled = true;
    }
    if (!cancelled) break;
    task.abort();
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(*out->value);
}

// What an exception says: what() of a std::exception, else `fallback`; "" for no exception.
std::string exception_text(const std::exception_ptr& error, std::string_view fallback = "");

// Where the failures of tasks go (default: one line on stderr); set once at start-up.
void set_task_failure_reporter(std::function<void(std::string_view)> report);

}  // namespace hub::rt
