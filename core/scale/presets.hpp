#pragma once
// The compiled-in serial protocol presets, their lookup and the settings of one open scale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/config.hpp"
#include "core/scale/frame.hpp"
#include "core/scale/scale_records.hpp"

namespace hub::scale {

// A request the scale answers: command bytes sent every interval_ms.
struct ScalePoll {
  std::string_view command;  // points into the compiled-in table
  std::uint64_t interval_ms = 0;
  friend bool operator==(const ScalePoll&, const ScalePoll&) = default;
};

// One row of the preset table.
struct ScalePreset {
  std::string_view code;
  std::string_view name_key;
  std::string_view parity;
  FrameFinder find_frame = nullptr;
  FrameParser parse_frame = nullptr;
  std::optional<ScalePoll> poll;
  std::uint32_t baud = 0;
  std::uint8_t data_bits = 0;
  std::uint8_t stop_bits = 0;
};

// The settings of one open serial scale.
struct ScaleSettings {
  std::string code;
  std::string name_key;
  std::string parity;
  std::optional<std::string> unit_hint;
  FrameFinder find_frame = nullptr;
  FrameParser parse_frame = nullptr;
  std::optional<ScalePoll> poll;
  std::uint32_t baud = 0;
  std::uint8_t data_bits = 0;
  std::uint8_t stop_bits = 0;
};

inline constexpr std::string_view kCustomAsciiCode = "custom_ascii";
inline constexpr std::string_view kCustomAsciiNameKey = "scale.proto.custom_ascii";

// The preset row of a protocol code (trimmed, case-sensitive; empty means generic ASCII).
std::optional<ScalePreset> lookup_scale_preset(std::string_view code);

// The preset's settings, with the entry's serial parameters and unit hint when one is given.
std::optional<ScaleSettings> resolve_preset_settings(std::string_view code,
                                                     const std::optional<base::ScaleEntry>& entry);

// Generic ASCII framing and parsing with everything else from the entry.
ScaleSettings custom_ascii_settings(const base::ScaleEntry& entry);

// The five presets in table order, then the custom ASCII item.
std::vector<ScalePresetSummary> cmd_list_scale_presets();

}  // namespace hub::scale
