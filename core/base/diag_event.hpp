#pragma once
// The in-memory diagnostic event, its constructors, and the sink that every area hands its
// events and print outcomes to (the diagnostics queue in the running hub).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/config.hpp"

namespace hub::base {

// The printer an event concerns.
struct DiagEventPrinter {
  std::string name;
  std::optional<std::string> model;
  std::string connection;
  friend bool operator==(const DiagEventPrinter&, const DiagEventPrinter&) = default;
};

struct DiagEvent {
  std::string level;  // "warning" or "error"
  std::string step;
  std::optional<std::string> error_code;
  std::string message;
  std::optional<std::string> device_id;
  std::optional<std::string> job_id;
  std::optional<DiagEventPrinter> printer;
  friend bool operator==(const DiagEvent&, const DiagEvent&) = default;
};

// Level "warning"; device, job and printer absent.
DiagEvent diag_event_warning(std::string_view step, std::optional<std::string_view> error_code,
                             std::string_view message);
// Level "error"; device, job and printer absent.
DiagEvent diag_event_error(std::string_view step, std::optional<std::string_view> error_code,
                           std::string_view message);
// The event with the printer's device id, name, model and connection, replacing earlier ones.
DiagEvent diag_event_with_printer(DiagEvent event, const PrinterEntry& printer);

class DiagSink {
 public:
  virtual ~DiagSink() = default;
  // Queues the event for upload; never fails its caller (a failure is only logged).
  virtual boost::asio::awaitable<void> enqueue(DiagEvent event) = 0;
  // Counts outcomes of today under the device key; never fails its caller. Awaited, so a
  // job's count is on disk before its next step.
  virtual boost::asio::awaitable<void> count_daily_outcome(std::string device_key, std::uint64_t ok,
                                                           std::uint64_t failed) = 0;
};

}  // namespace hub::base
