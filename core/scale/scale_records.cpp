#include "core/scale/scale_records.hpp"

#include "core/base/json_record.hpp"

namespace hub::scale {

using base::field;
using base::FieldDesc;
using base::RecordDesc;

const RecordDesc& describe(std::type_identity<ScaleReading>) {
  using T = ScaleReading;
  static constexpr FieldDesc fields[] = {
      field<&T::weight_g>("weight_g"),
      field<&T::unit>("unit"),
      field<&T::stable>("stable"),
  };
  static constexpr RecordDesc desc{"ScaleReading", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<DiscoveredScale>) {
  using T = DiscoveredScale;
  static constexpr FieldDesc fields[] = {
      field<&T::device_id>("device_id"),   field<&T::name>("name"),
      field<&T::connection>("connection"), field<&T::address>("address"),
      field<&T::state>("state"),           field<&T::family>("family"),
  };
  static constexpr RecordDesc desc{"DiscoveredScale", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<ScalePresetSummary>) {
  using T = ScalePresetSummary;
  static constexpr FieldDesc fields[] = {
      field<&T::code>("code"),     field<&T::name_key>("name_key"),
      field<&T::baud>("baud"),     field<&T::data_bits>("data_bits"),
      field<&T::parity>("parity"), field<&T::stop_bits>("stop_bits"),
      field<&T::poll>("poll"),
  };
  static constexpr RecordDesc desc{"ScalePresetSummary", fields};
  return desc;
}

nlohmann::json weight_reading_json(const ScaleReading& reading) {
  return base::to_json_value(reading);
}

nlohmann::json scale_entry_status_json(const base::ScaleEntry& entry, bool session_open) {
  return nlohmann::json{
      {"device_id", entry.device_id},
      {"name", entry.name},
      {"family", entry.family},
      {"protocol", entry.protocol},
      {"port", entry.port},
      {"is_default", entry.is_default},
      {"state", session_open ? "ready" : "unknown"},
  };
}

std::expected<base::ScaleEntry, std::string> deserialize_scale_entry(const base::Value& value) {
  base::ReadOptions options = base::json_read_options();
  // A value, not a text: extra elements are not followed by "characters".
  options.extra_elements = base::ExtraElements::FewerElements;
  auto entry = base::read_record<base::ScaleEntry>(value, options);
  if (!entry) return std::unexpected(std::move(entry.error().what));
  return std::move(*entry);
}

}  // namespace hub::scale
