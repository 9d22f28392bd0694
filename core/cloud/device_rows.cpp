/*
 * Turns the hub's configuration and fetched cloud rows into request bodies and choices of rows.
 * Fetched rows are indexed by name, then each configured printer or scale is looked up: a hit
 * supplies the row id and the config to build on, a miss leaves a write without an id. Separately,
 * replies are cut down to summaries, from which rows with unconfigured names are picked as
 * leftovers. The name is what ties a device to its row, so a renamed device gets a new row and its
 * old one becomes a leftover.
 */
#include "core/cloud/device_rows.hpp"

#include <utility>

#include "core/base/version.hpp"

namespace hub::cloud {
namespace {

using nlohmann::json;

// Gives null for a non-object, a missing key or a non-string value, so callers can probe any JSON
// without an exception. The pointer leads into `row` and is good only while that lives unchanged.
const std::string* string_member(const json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A config that is present but not an object, null included, is returned as it is; merged_config
// replaces it with {} when the write is built.
json config_of(const json& row) {
  auto it = row.find("config");
  return it != row.end() ? *it : json::object();
}

// The matched row's config when it is an object, else a fresh one: the other keys of the
// cloud's configuration are kept.
json merged_config(const json* row_config) {
  if (row_config != nullptr && row_config->is_object()) return *row_config;
  return json::object();
}

json warehouse_value(const CloudContext& ctx) {
  return ctx.warehouse_id ? json(*ctx.warehouse_id) : json(nullptr);
}

json paper_object(const base::PaperSize& paper) {
  // Widened to double: 2.3f goes out as 2.299999952316284, as the cloud always had it.
  return json{{"w_in", static_cast<double>(paper.w_in)},
              {"h_in", static_cast<double>(paper.h_in)},
              {"source", paper.source}};
}

// The indexed row of the name, if any.
template <typename Index>
const typename Index::mapped_type* indexed_row(const Index& index, const std::string& name) {
  // The returned pointer leads into the index, which must outlive its use and stay unmodified.
  const auto found = index.find(name);
  return found != index.end() ? &found->second : nullptr;
}

// Type and name must both be checked, as a printer and a scale may share a name. With printer
// names {A}, the rows A/printer, A/scale and B/printer yield just B. A summary with an empty type
// matches neither kind, so an untyped row is not picked as a leftover.
std::vector<StaleDeviceRow> collect_stale(const std::vector<DeviceRowSummary>& rows,
                                          std::string_view device_type, const NameSet& names) {
  std::vector<StaleDeviceRow> out;
  for (const DeviceRowSummary& r : rows) {
    if (r.device_type == device_type && !names.contains(r.name)) out.push_back({r.id, r.name});
  }
  return out;
}

}  // namespace

std::vector<json> fetched_rows(const json& reply) {
  if (!reply.is_array()) return {};
  return reply.get<std::vector<json>>();
}

json hub_row_update_body(const CloudContext& ctx, std::string_view now) {
  return json{{"name", ctx.hub_name},
              {"platform", ctx.platform},
              {"hub_version", base::kHubVersion},
              {"warehouse_id", warehouse_value(ctx)},
              {"last_heartbeat_at", now}};
}

json hub_row_create_body(const CloudContext& ctx, std::string_view now) {
  // Built on the update body so that the two cannot drift apart in their shared fields.
  json body = hub_row_update_body(ctx, now);
  body["organization_id"] = ctx.organization_id;
  return body;
}

PrinterRowIndex build_printer_row_index(std::vector<json> rows) {
  PrinterRowIndex index;
  for (json& row : rows) {
    // Only a non-empty string other than "printer" rules a row out, so an untyped row can still be
    // matched and is then given its type by the write.
    if (const std::string* type = string_member(row, "device_type");
        type != nullptr && !type->empty() && *type != "printer") {
      continue;
    }
    const std::string* name = string_member(row, "name");
    const std::string* id = string_member(row, "id");
    if (name == nullptr || id == nullptr) continue;
    // Id and config are copied out of the row, so the index does not depend on the fetched rows
    // afterwards.
    IndexedPrinterRow entry{*id, std::nullopt, config_of(row)};
    if (const std::string* wh = string_member(row, "warehouse_id")) entry.warehouse_id = *wh;
    // With two rows named A, ids 1 and then 2, the index keeps 2, and that is the row a write
    // updates.
    index.insert_or_assign(*name, std::move(entry));
  }
  return index;
}

ScaleRowIndex build_scale_row_index(std::vector<json> rows) {
  ScaleRowIndex index;
  for (json& row : rows) {
    const std::string* type = string_member(row, "device_type");
    // Stricter than for printers: an untyped row is not taken for a scale.
    if (type == nullptr || *type != "scale") continue;
    const std::string* name = string_member(row, "name");
    const std::string* id = string_member(row, "id");
    if (name == nullptr || id == nullptr) continue;
    index.insert_or_assign(*name, IndexedScaleRow{*id, config_of(row)});
  }
  return index;
}

DeviceRowWrite printer_row_write(const CloudContext& ctx, std::string_view hub_row_id,
                                 const base::PrinterEntry& printer, const PrinterRowIndex& index,
                                 std::string_view now) {
  const IndexedPrinterRow* row = indexed_row(index, printer.name);
  json config = merged_config(row != nullptr ? &row->config : nullptr);
  if (printer.paper) {
    config["paper"] = paper_object(*printer.paper);
  } else {
    // The config starts as a copy of the cloud's, so a paper size removed locally has to be erased
    // here or the old one would be sent back.
    config.erase("paper");
  }
  DeviceRowWrite out;
  out.body = json{{"organization_id", ctx.organization_id},
                  {"hub_id", hub_row_id},
                  {"device_type", "printer"},
                  {"name", printer.name},
                  {"model", printer.model ? json(*printer.model) : json(nullptr)},
                  {"connection", printer.connection},
                  {"address", printer.address},
                  {"printer_kind", printer.kind},
                  {"status", "unknown"},
                  {"last_seen_at", now},
                  {"config", std::move(config)}};
  // Without a local warehouse the key is left out rather than sent as null, unlike in the hub row,
  // so an update does not clear the row's own.
  if (ctx.warehouse_id) out.body["warehouse_id"] = *ctx.warehouse_id;
  if (row == nullptr) return out;

  out.row_id = row->id;
  // A row the back office moved to another warehouse keeps it: the cloud wins.
  if (ctx.warehouse_id && row->warehouse_id && *row->warehouse_id != *ctx.warehouse_id) {
    // With the binding on W1 and the row on W2, the body loses its warehouse_id and W2 is handed
    // to the caller. A row without a warehouse takes W1.
    out.drifted_warehouse = row->warehouse_id;
    out.body.erase("warehouse_id");
  }
  return out;
}

DeviceRowWrite scale_row_write(const CloudContext& ctx, std::string_view hub_row_id,
                               const base::ScaleEntry& scale, const ScaleRowIndex& index,
                               std::string_view now) {
  const IndexedScaleRow* row = indexed_row(index, scale.name);
  json config = merged_config(row != nullptr ? &row->config : nullptr);
  // These keys overwrite what the matched row held; its other keys survive from the merged copy.
  config["family"] = scale.family;
  config["protocol"] = scale.protocol;
  config["port"] = scale.port;
  config["baud"] = scale.baud;
  config["data_bits"] = scale.data_bits;
  config["parity"] = scale.parity;
  config["stop_bits"] = scale.stop_bits;
  config["is_default"] = scale.is_default;

  DeviceRowWrite out;
  // Family "hid" gives connection "usb", and every other family gives "serial". The port goes out
  // twice, as the address and inside config.
  out.body = json{{"organization_id", ctx.organization_id},
                  {"hub_id", hub_row_id},
                  {"device_type", "scale"},
                  {"name", scale.name},
                  {"connection", scale.family == "hid" ? "usb" : "serial"},
                  {"address", scale.port},
                  {"status", "unknown"},
                  {"last_seen_at", now},
                  {"config", std::move(config)}};
  // The scale index carries no warehouse to compare with, so a matched row takes the binding's and
  // drifted_warehouse stays empty.
  if (ctx.warehouse_id) out.body["warehouse_id"] = *ctx.warehouse_id;
  if (row != nullptr) out.row_id = row->id;
  return out;
}

std::optional<DeviceRowSummary> summarize_device_row(const json& row) {
  const std::string* id = string_member(row, "id");
  const std::string* name = string_member(row, "name");
  if (id == nullptr || name == nullptr) return std::nullopt;
  const std::string* type = string_member(row, "device_type");
  return DeviceRowSummary{*id, *name, type != nullptr ? *type : std::string()};
}

std::vector<DeviceRowSummary> summarize_device_rows(const json& reply) {
  std::vector<DeviceRowSummary> out;
  if (!reply.is_array()) return out;
  for (const json& row : reply) {
    // An unusable element is dropped alone; the rest of the reply still counts.
    if (auto s = summarize_device_row(row)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<StaleDeviceRow> collect_stale_printer_rows(const std::vector<DeviceRowSummary>& rows,
                                                       const NameSet& printer_names) {
  return collect_stale(rows, "printer", printer_names);
}

std::vector<StaleDeviceRow> collect_stale_scale_rows(const std::vector<DeviceRowSummary>& rows,
                                                     const NameSet& scale_names) {
  return collect_stale(rows, "scale", scale_names);
}

std::optional<DeviceMappingEntry> match_printer_row(const base::PrinterEntry& printer,
                                                    const std::vector<json>& rows) {
  for (const json& row : rows) {
    const std::string* name = string_member(row, "name");
    if (name == nullptr || *name != printer.name) continue;
    const std::string* id = string_member(row, "id");
    // The search ends here: rows A without an id and A with id 7 give no entry, not 7.
    if (id == nullptr) return std::nullopt;
    return DeviceMappingEntry{*id, printer.name};
  }
  return std::nullopt;
}

}  // namespace hub::cloud
