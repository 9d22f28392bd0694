#pragma once
// The rows of the hub in the cloud ledger as plain values: the hub row bodies, the indexes of
// the fetched device rows by name, the printer and scale row bodies, the choice of leftover
// rows and the pairing of the read-only fallback. Nothing here sends or logs.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/config.hpp"
#include "core/cloud/cloud_context.hpp"
#include "core/cloud/device_mapping.hpp"

namespace hub::cloud {

// The elements of a fetch reply; none when it is not an array.
std::vector<nlohmann::json> fetched_rows(const nlohmann::json& reply);

// The hub row's update body (name, platform, hub_version, warehouse_id, last_heartbeat_at) and
// its creation body (the same and organization_id). A missing warehouse is null: the hub row
// always takes the local value.
nlohmann::json hub_row_update_body(const CloudContext& ctx, std::string_view now);
nlohmann::json hub_row_create_body(const CloudContext& ctx, std::string_view now);

struct IndexedPrinterRow {
  std::string id;
  std::optional<std::string> warehouse_id;  // only when the row's is a string
  nlohmann::json config;                    // as fetched; {} when the row has none
};
using PrinterRowIndex = std::unordered_map<std::string, IndexedPrinterRow>;

// Rows whose device_type is "printer", missing, empty or not a string, with string name and
// id, by name; a later row of a name replaces an earlier one.
PrinterRowIndex build_printer_row_index(std::vector<nlohmann::json> rows);

struct IndexedScaleRow {
  std::string id;
  nlohmann::json config;
};
using ScaleRowIndex = std::unordered_map<std::string, IndexedScaleRow>;

// Rows whose device_type is exactly "scale", with string name and id, by name; the last wins.
ScaleRowIndex build_scale_row_index(std::vector<nlohmann::json> rows);

// One device row to write: PATCH of `row_id` when a row matched, else POST.
struct DeviceRowWrite {
  nlohmann::json body;
  std::optional<std::string> row_id;
  // The row's warehouse when it differs from the binding's: the body then leaves it alone.
  std::optional<std::string> drifted_warehouse;
};

DeviceRowWrite printer_row_write(const CloudContext& ctx, std::string_view hub_row_id,
                                 const base::PrinterEntry& printer, const PrinterRowIndex& index,
                                 std::string_view now);
DeviceRowWrite scale_row_write(const CloudContext& ctx, std::string_view hub_row_id,
                               const base::ScaleEntry& scale, const ScaleRowIndex& index,
                               std::string_view now);

struct DeviceRowSummary {
  std::string id;
  std::string name;
  std::string device_type;  // empty when missing or not a string
  friend bool operator==(const DeviceRowSummary&, const DeviceRowSummary&) = default;
};

// None unless the element is an object with string id and name.
std::optional<DeviceRowSummary> summarize_device_row(const nlohmann::json& row);
// One summary per usable element of the reply, in order; none when it is not an array.
std::vector<DeviceRowSummary> summarize_device_rows(const nlohmann::json& reply);

struct StaleDeviceRow {
  std::string id;
  std::string name;
  friend bool operator==(const StaleDeviceRow&, const StaleDeviceRow&) = default;
};
using NameSet = std::unordered_set<std::string>;

// Rows of device_type exactly "printer" (or "scale") whose name is not configured, in order.
std::vector<StaleDeviceRow> collect_stale_printer_rows(const std::vector<DeviceRowSummary>& rows,
                                                       const NameSet& printer_names);
std::vector<StaleDeviceRow> collect_stale_scale_rows(const std::vector<DeviceRowSummary>& rows,
                                                     const NameSet& scale_names);

// The first row named like the printer, whatever its device_type; an entry only when that
// row's id is a string (later rows of the name are not tried).
std::optional<DeviceMappingEntry> match_printer_row(const base::PrinterEntry& printer,
                                                    const std::vector<nlohmann::json>& rows);

}  // namespace hub::cloud
