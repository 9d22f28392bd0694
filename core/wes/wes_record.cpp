#include "core/wes/wes_record.hpp"

#include "core/base/json_record.hpp"

namespace hub::wes {

using base::field;
using base::kRequired;

const base::RecordDesc& describe(std::type_identity<StoredWesEvent>) {
  using T = StoredWesEvent;
  static constexpr base::FieldDesc fields[] = {
      field<&T::device_id>("device_id", kRequired),
      field<&T::device_seq>("device_seq", kRequired),
      field<&T::job_id>("job_id"),
      field<&T::event_code>("event_code", kRequired),
      field<&T::payload>("payload"),
      field<&T::occurred_at>("occurred_at", kRequired),
      field<&T::organization_id>("organization_id", kRequired),
  };
  static constexpr base::RecordDesc desc{"StoredWesEvent", fields};
  return desc;
}

const base::RecordDesc& describe(std::type_identity<WesOutboxState>) {
  using T = WesOutboxState;
  static constexpr base::FieldDesc fields[] = {
      field<&T::next_seq_by_device>("next_seq_by_device"),
  };
  static constexpr base::RecordDesc desc{"WesOutboxState", fields};
  return desc;
}

std::expected<StoredWesEvent, base::ReadError> deserialize_stored_wes_event(std::string_view text) {
  return base::read_json_record<StoredWesEvent>(text);
}

std::expected<WesOutboxState, base::ReadError> deserialize_wes_outbox_state(std::string_view text) {
  return base::read_json_record<WesOutboxState>(text);
}

}  // namespace hub::wes
