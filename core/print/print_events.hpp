#pragma once
// The events the print area pushes to every WebSocket connection, and their names as clients
// (and the updater's print watcher) see them.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/record.hpp"
#include "core/print/printer_records.hpp"
#include "core/ws/hub_event.hpp"

namespace hub::print {

// The event of JobCompleted.
inline constexpr std::string_view kEventJobCompleted = "print.job_completed";
// The event of PrintersDiscovered.
inline constexpr std::string_view kEventPrintersDiscovered = "printer.discovered";

// A print job has ended.
struct JobCompleted {
  std::string job_id;
  bool ok = false;
  std::optional<std::string> error;    // "[CODE] message" of a failed job
  std::optional<std::string> outcome;  // "printed" or "spooled" of a label job
  std::optional<std::string> paper;    // the paper label of a label job
  friend bool operator==(const JobCompleted&, const JobCompleted&) = default;
};

// What a discovery found.
struct PrintersDiscovered {
  std::vector<DiscoveredPrinter> printers;
  friend bool operator==(const PrintersDiscovered&, const PrintersDiscovered&) = default;
};

const base::RecordDesc& describe(std::type_identity<JobCompleted>);
const base::RecordDesc& describe(std::type_identity<PrintersDiscovered>);

// "print.job_completed" with the payload, keys in declared order.
ws::HubEvent job_completed_event(const JobCompleted& done);
// "printer.discovered" with the payload, keys in declared order.
ws::HubEvent printers_discovered_event(const PrintersDiscovered& found);

}  // namespace hub::print
