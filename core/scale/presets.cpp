#include "core/scale/presets.hpp"

#include <array>

#include "core/scale/proto_and.hpp"
#include "core/scale/proto_ascii.hpp"
#include "core/scale/proto_cas.hpp"
#include "core/scale/proto_nci.hpp"
#include "core/scale/proto_toledo.hpp"

namespace hub::scale {
namespace {

const std::array<ScalePreset, 5> kPresets = {{
    {"generic_ascii", "scale.proto.generic_ascii", "none", find_line_frame, parse_ascii_frame,
     std::nullopt, 9600, 8, 1},
    {"toledo_continuous", "scale.proto.toledo_continuous", "even", find_toledo_frame,
     parse_toledo_frame, std::nullopt, 9600, 7, 1},
    {"nci", "scale.proto.nci", "none", find_etx_frame, parse_nci_frame,
     ScalePoll{std::string_view("W\r"), 300}, 9600, 8, 1},
    {"cas", "scale.proto.cas", "none", find_cas_frame, parse_cas_frame, std::nullopt, 9600, 8, 1},
    {"and_stream", "scale.proto.and_stream", "even", find_line_frame, parse_and_frame, std::nullopt,
     9600, 7, 1},
}};

const ScalePreset* preset_by_code(std::string_view code) {
  for (const ScalePreset& preset : kPresets)
    if (preset.code == code) return &preset;
  return nullptr;
}

}  // namespace

std::optional<ScalePreset> lookup_scale_preset(std::string_view code) {
  std::string_view trimmed = trim_text(code);
  if (trimmed.empty() || trimmed == kCustomAsciiCode) trimmed = "generic_ascii";
  if (trimmed == "cas_continuous") trimmed = "cas";
  if (const ScalePreset* preset = preset_by_code(trimmed)) return *preset;
  return std::nullopt;
}

std::optional<ScaleSettings> resolve_preset_settings(std::string_view code,
                                                     const std::optional<base::ScaleEntry>& entry) {
  const auto preset = lookup_scale_preset(code);
  if (!preset) return std::nullopt;
  ScaleSettings settings{
      .code = std::string(preset->code),
      .name_key = std::string(preset->name_key),
      .parity = std::string(preset->parity),
      .unit_hint = std::nullopt,
      .find_frame = preset->find_frame,
      .parse_frame = preset->parse_frame,
      .poll = preset->poll,
      .baud = preset->baud,
      .data_bits = preset->data_bits,
      .stop_bits = preset->stop_bits,
  };
  if (entry) {
    settings.baud = entry->baud;
    settings.data_bits = entry->data_bits;
    settings.parity = entry->parity;
    settings.stop_bits = entry->stop_bits;
    settings.unit_hint = entry->unit_hint;
  }
  return settings;
}

ScaleSettings custom_ascii_settings(const base::ScaleEntry& entry) {
  ScaleSettings settings = *resolve_preset_settings("generic_ascii", entry);
  settings.code = kCustomAsciiCode;
  settings.name_key = kCustomAsciiNameKey;
  return settings;
}

std::vector<ScalePresetSummary> cmd_list_scale_presets() {
  std::vector<ScalePresetSummary> list;
  list.reserve(kPresets.size() + 1);
  for (const ScalePreset& preset : kPresets) {
    list.push_back({std::string(preset.code), std::string(preset.name_key), preset.baud,
                    preset.data_bits, std::string(preset.parity), preset.stop_bits,
                    preset.poll.has_value()});
  }
  list.push_back(
      {std::string(kCustomAsciiCode), std::string(kCustomAsciiNameKey), 9600, 8, "none", 1, false});
  return list;
}

}  // namespace hub::scale
