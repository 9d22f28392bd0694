#pragma once
// The printer records handed out to WebSocket clients and to the page, with their JSON forms.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/config.hpp"
#include "core/base/record.hpp"

namespace hub::print {

// A printer found by discovery; written directly (base::to_json_text), `model` left out when
// absent.
struct DiscoveredPrinter {
  std::string device_id;
  std::string name;
  std::optional<std::string> model;
  std::string connection;
  std::string address;
  std::string state;
  std::string kind;
  friend bool operator==(const DiscoveredPrinter&, const DiscoveredPrinter&) = default;
};

// One configured printer with its probed state, as the printer list reports it.
struct PrinterListItem {
  base::PrinterEntry printer;
  std::string state;
  friend bool operator==(const PrinterListItem&, const PrinterListItem&) = default;
};

// The item as reply data: the printer's keys and `state`, sorted, paper sizes widened to
// 64-bit floats, `model` and `paper` left out when absent.
nlohmann::json printer_list_item_json(const PrinterListItem& item);

// What a paper change would leave unprintable; a count not determined is written as null.
struct PaperChangeImpact {
  std::optional<std::uint64_t> cloud_unfit;
  std::optional<std::uint64_t> spool_pending;
  friend bool operator==(const PaperChangeImpact&, const PaperChangeImpact&) = default;
};

const base::RecordDesc& describe(std::type_identity<DiscoveredPrinter>);
const base::RecordDesc& describe(std::type_identity<PaperChangeImpact>);

}  // namespace hub::print
