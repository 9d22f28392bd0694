#pragma once
// Raw TCP to network printers: print data sent once per copy over one connection, and the
// host-status exchange. Every wait is bounded; at a limit, or once the caller stops the call,
// the connection is reset, so nothing reaches the printer after the failure is reported.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/config.hpp"
#include "core/print/host_status.hpp"
#include "core/print/print_env.hpp"
#include "core/print/print_error.hpp"

namespace hub::print {

inline constexpr std::uint16_t kDefaultRawPort = 9100;

// "[name|device_id]": the first placeholder of every printing log line.
std::string printer_log_tag(const base::PrinterEntry& printer);

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultRawPort;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits at the last ':' (none: all host, port 9100); the port is decimal 0..65535 with an
// optional leading '+'. The host is not checked.
[[nodiscard]] std::expected<HostPort, PrintError> parse_host_port(std::string_view address);

// Connects to the printer's address and writes `data` `copies` times back to back (0 copies
// connects, sends nothing and succeeds). Succeeds once the printer has acknowledged every byte;
// a reset before that fails. Copies written before a failure stay printed.
[[nodiscard]] boost::asio::awaitable<std::expected<PrintOutcome, PrintError>> send_raw_tcp(
    base::PrinterEntry printer, std::string data, std::uint32_t copies, PrintEnv env,
    std::stop_token stop = {});

// The state a network printer reports to "~HS": offline when it cannot be reached, unknown
// for an unusable address or no answer in time. Writes no log lines.
[[nodiscard]] boost::asio::awaitable<PrinterState> query_tcp_status(base::PrinterEntry printer,
                                                                    PrintEnv env,
                                                                    std::stop_token stop = {});

}  // namespace hub::print
