#pragma once
// The printer actions that answer from the configuration and the printers themselves: the
// list with states, a label job, one printer's state and the default printer of a kind.
#include <boost/asio/awaitable.hpp>

#include "core/ws/actions.hpp"

namespace hub::ws {

// {"printers": [...]}: every configured printer with its probed state, in configuration order.
boost::asio::awaitable<Response> action_printer_list(const ActionContext& ctx);

// Accepts a ZPL label for a configured printer and starts its job: {"job_id": ...}.
boost::asio::awaitable<Response> action_printer_print(const ActionContext& ctx);

// {"state": ...} of one configured printer, without a limit beyond the query's own.
boost::asio::awaitable<Response> action_printer_status(const ActionContext& ctx);

// Makes the printer the only default among the printers of its kind and saves.
boost::asio::awaitable<Response> action_printer_set_default(const ActionContext& ctx);

}  // namespace hub::ws
