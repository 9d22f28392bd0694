#include "core/vision/outbox_record.hpp"

#include <fmt/format.h>

#include "core/base/json_record.hpp"
#include "core/base/tokens.hpp"

namespace hub::vision {

using base::field;
using base::kNullWhenAbsent;
using base::kRequired;
using base::kRequiredInArray;

const base::RecordDesc& describe(std::type_identity<ExtraKeyframe>) {
  using T = ExtraKeyframe;
  static constexpr base::FieldDesc fields[] = {
      field<&T::role>("role", kRequired),
      field<&T::file>("file", kRequired),
  };
  static constexpr base::RecordDesc desc{"ExtraKeyframe", fields};
  return desc;
}

const base::RecordDesc& describe(std::type_identity<OutboxEntry>) {
  using T = OutboxEntry;
  static constexpr base::FieldDesc fields[] = {
      field<&T::entry_id>("entry_id", kRequired),
      field<&T::payload>("payload", kRequired),
      // Always written (null when absent), so the positional form must hold it too.
      field<&T::keyframe_file>("keyframe_file", kNullWhenAbsent | kRequiredInArray),
      field<&T::extra_keyframes>("extra_keyframes"),
      field<&T::enqueued_at>("enqueued_at", kRequired),
      field<&T::attempts>("attempts", kRequired),
  };
  static constexpr base::RecordDesc desc{"OutboxEntry", fields};
  return desc;
}

std::string serialize_outbox_entry(const OutboxEntry& entry) { return base::to_json_text(entry); }

std::string serialize_extra_keyframe(const ExtraKeyframe& keyframe) {
  return base::to_json_text(keyframe);
}

std::expected<OutboxEntry, base::ReadError> deserialize_outbox_entry(std::string_view text) {
  return base::read_json_record<OutboxEntry>(text);
}

std::expected<ExtraKeyframe, base::ReadError> deserialize_extra_keyframe(std::string_view text) {
  return base::read_json_record<ExtraKeyframe>(text);
}

std::expected<std::vector<std::string>, base::ReadError> deserialize_string_list(
    std::string_view text) {
  return base::read_json_as<std::vector<std::string>>(text);
}

std::string outbox_event_id(const nlohmann::json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("event_id");
    if (it != payload.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return "unknown";
}

std::string new_outbox_entry_id(const nlohmann::json& payload) {
  return outbox_event_id(payload) + "-" + base::new_uuid_v4();
}

std::string keyframe_file_name(std::string_view event_id) {
  return fmt::format("kf-{}.jpg", event_id);
}

std::string extra_keyframe_file_name(std::string_view event_id, std::string_view role) {
  return fmt::format("kf-{}-{}.jpg", event_id, role);
}

}  // namespace hub::vision
