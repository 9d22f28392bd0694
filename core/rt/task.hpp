#pragma once
// Handles of spawned coroutines.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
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

// Starts `body` on a strand of its own over `ex`, so its steps never run in parallel.
// Give the body its inputs as coroutine parameters, not as captures of a temporary lambda.
Task spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body);

// Where the failures of tasks go (default: one line on stderr); set once at start-up.
void set_task_failure_reporter(std::function<void(std::string_view)> report);

}  // namespace hub::rt
