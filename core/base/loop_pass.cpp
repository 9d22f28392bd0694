/*
 * Awaits one pass and turns a failure into a log line, an optional diagnostic event and the result
 * false. The exception is held in an exception_ptr and dealt with after the try block, because a
 * catch handler may not contain co_await.
 */
#include "core/base/loop_pass.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>

#include "core/base/log.hpp"
#include "core/rt/task.hpp"

namespace hub::base {

namespace asio = boost::asio;

std::string loop_pass_failure_text(std::string_view step, std::string_view cause) {
  std::string out(step);
  out += ": 本轮异常结束，下轮继续：";
  out += cause;
  return out;
}

asio::awaitable<bool> run_loop_pass(LoopStep step, asio::awaitable<void> pass) {
  std::exception_ptr error;
  try {
    co_await std::move(pass);
    co_return true;
  } catch (const boost::system::system_error& e) {
    // Rethrown before anything is recorded, so a cancelled pass is not logged as a failure.
    if (e.code() == asio::error::operation_aborted) throw;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  // A stop that arrived while the pass failed some other way still ends the loop.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // Built once, so the log line and the event carry the same text.
  const std::string text =
      loop_pass_failure_text(step.step, rt::exception_text(error, "unknown exception"));
  log::get(step.target).error("{}", text);
  if (step.diag != nullptr) {
    co_await step.diag->enqueue(diag_event_error(step.step, kLoopPassFailedCode, text));
  }
  co_return false;
}

}  // namespace hub::base
