#pragma once
// The scale records handed out to WebSocket clients and to the page, with their JSON forms,
// and the reading of a ScaleEntry that the page passes to a command.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "core/base/config.hpp"
#include "core/base/record.hpp"
#include "core/base/value.hpp"

namespace hub::scale {

// One weight reading.
struct ScaleReading {
  double weight_g = 0;
  std::string unit;
  bool stable = false;
  friend bool operator==(const ScaleReading&, const ScaleReading&) = default;
};

// A scale found by discovery; written directly.
struct DiscoveredScale {
  std::string device_id;
  std::string name;
  std::string connection;
  std::string address;
  std::string state;
  std::string family;
  friend bool operator==(const DiscoveredScale&, const DiscoveredScale&) = default;
};

// One serial protocol preset as the page lists it; written directly.
struct ScalePresetSummary {
  std::string code;
  std::string name_key;
  std::uint32_t baud = 0;
  std::uint8_t data_bits = 0;
  std::string parity;
  std::uint8_t stop_bits = 0;
  bool poll = false;  // the preset sends a request command
  friend bool operator==(const ScalePresetSummary&, const ScalePresetSummary&) = default;
};

// {stable, unit, weight_g} as reply data; a weight that is not finite is null.
nlohmann::json weight_reading_json(const ScaleReading& reading);

// One configured scale for the scale list: its identity and settings as texts, is_default,
// and state "ready" while the engine holds an open session for it, else "unknown".
nlohmann::json scale_entry_status_json(const base::ScaleEntry& entry, bool session_open);

// A ScaleEntry given as a JSON value (an object, or an array in key order), with the
// defaults of config.toml. The error text carries no position: the value is part of a
// larger message.
std::expected<base::ScaleEntry, std::string> deserialize_scale_entry(const base::Value& value);

const base::RecordDesc& describe(std::type_identity<ScaleReading>);
const base::RecordDesc& describe(std::type_identity<DiscoveredScale>);
const base::RecordDesc& describe(std::type_identity<ScalePresetSummary>);

}  // namespace hub::scale
