#pragma once
// The events pushed to every WebSocket connection, and their JSON text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/record.hpp"
#include "core/print/printer_records.hpp"

namespace hub::ws {

// Event names as clients (and the updater's print watcher) see them.
inline constexpr std::string_view kEventJobCompleted = "print.job_completed";
inline constexpr std::string_view kEventPrintersDiscovered = "printer.discovered";
inline constexpr std::string_view kEventDeviceStatusChanged = "device.status_changed";
inline constexpr std::string_view kEventScaleWeight = "scale.weight";

// A WebSocket print job has ended.
struct JobCompleted {
  std::string job_id;
  bool ok = false;
  std::optional<std::string> error;    // "[CODE] message" of a failed job
  std::optional<std::string> outcome;  // "printed" or "spooled" of a label job
  std::optional<std::string> paper;    // the paper label of a label job
  friend bool operator==(const JobCompleted&, const JobCompleted&) = default;
};

struct PrintersDiscovered {
  std::vector<print::DiscoveredPrinter> printers;
  friend bool operator==(const PrintersDiscovered&, const PrintersDiscovered&) = default;
};

// A streamed scale's status text changed.
struct DeviceStatusChanged {
  std::string device_id;
  std::string state;
  friend bool operator==(const DeviceStatusChanged&, const DeviceStatusChanged&) = default;
};

// A reading of a streamed scale.
struct ScaleWeight {
  std::string device_id;
  double weight_g = 0;
  std::string unit;
  bool stable = false;
  friend bool operator==(const ScaleWeight&, const ScaleWeight&) = default;
};

using HubEventPayload =
    std::variant<JobCompleted, PrintersDiscovered, DeviceStatusChanged, ScaleWeight>;

// One push. The broadcast channel hands a copy to every receiver, so copies share one
// immutable payload.
class HubEvent {
 public:
  HubEvent(HubEventPayload payload)  // NOLINT(google-explicit-constructor): a payload is an event
      : payload_(std::make_shared<const HubEventPayload>(std::move(payload))) {}

  const HubEventPayload& payload() const { return *payload_; }
  // One of the kEvent* names.
  std::string_view name() const;

 private:
  std::shared_ptr<const HubEventPayload> payload_;
};

// {"event": name, "data": the payload with its keys in declared order}.
std::string serialize_hub_event(const HubEvent& event);

const base::RecordDesc& describe(std::type_identity<JobCompleted>);
const base::RecordDesc& describe(std::type_identity<PrintersDiscovered>);
const base::RecordDesc& describe(std::type_identity<DeviceStatusChanged>);
const base::RecordDesc& describe(std::type_identity<ScaleWeight>);

}  // namespace hub::ws
