#pragma once
// The printer status query: "~HS" over the printer's USB link or TCP connection.
#include <boost/asio/awaitable.hpp>
#include <stop_token>

#include "core/base/config.hpp"
#include "core/print/host_status.hpp"
#include "core/print/print_env.hpp"

namespace hub::print {

// The state a "usb" or "network" printer reports; unknown at once for other connections.
// Never fails: an unreachable printer is offline, every other failure unknown. Callers may
// bound it with a shorter limit of their own; stopping it ends its transfers.
[[nodiscard]] boost::asio::awaitable<PrinterState> query_printer_status(base::PrinterEntry printer,
                                                                        PrintEnv env,
                                                                        std::stop_token stop = {});

}  // namespace hub::print
