#pragma once
// One pass of a long-running background loop. Whatever escapes the pass is logged once with
// the loop's step (and queued as a diagnostic event where the loop has a sink), so that one
// malformed reply costs that pass only; cancellation still ends the loop.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "core/base/diag_event.hpp"

namespace hub::base {

// The diagnostic code of a pass that ended by an exception.
inline constexpr std::string_view kLoopPassFailedCode = "LOOP_PASS_FAILED";

struct LoopStep {
  std::string_view target;  // the loop's logger
  std::string_view step;    // names the loop in the log line and the event
  DiagSink* diag = nullptr;
};

// The log line of a failed pass: "{step}: 本轮异常结束，下轮继续：{cause}".
std::string loop_pass_failure_text(std::string_view step, std::string_view cause);

// Runs `pass` to its end. True when it returned; false when it threw (logged, and queued when
// `step.diag` is set). operation_aborted, and anything thrown once the caller is cancelled,
// propagates as operation_aborted.
[[nodiscard]] boost::asio::awaitable<bool> run_loop_pass(LoopStep step,
                                                         boost::asio::awaitable<void> pass);

}  // namespace hub::base
