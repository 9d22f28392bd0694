#include "core/diag/diag_record.hpp"

#include "core/base/json_record.hpp"

namespace hub::diag {

using base::field;
using base::kRequired;

const base::RecordDesc& describe(std::type_identity<PrinterSnapshot>) {
  using T = PrinterSnapshot;
  static constexpr base::FieldDesc fields[] = {
      field<&T::name>("name", kRequired),
      field<&T::model>("model"),
      field<&T::connection>("connection"),
  };
  static constexpr base::RecordDesc desc{"PrinterSnapshot", fields};
  return desc;
}

const base::RecordDesc& describe(std::type_identity<StoredDiagEvent>) {
  using T = StoredDiagEvent;
  static constexpr base::FieldDesc fields[] = {
      field<&T::seq>("seq", kRequired),     field<&T::occurred_at>("occurred_at", kRequired),
      field<&T::level>("level", kRequired), field<&T::step>("step", kRequired),
      field<&T::error_code>("error_code"),  field<&T::message>("message", kRequired),
      field<&T::device_id>("device_id"),    field<&T::job_id>("job_id"),
      field<&T::printer>("printer"),        field<&T::hub_version>("hub_version", kRequired),
      field<&T::brand>("brand", kRequired), field<&T::os>("os", kRequired),
  };
  static constexpr base::RecordDesc desc{"StoredDiagEvent", fields};
  return desc;
}

const base::RecordDesc& describe(std::type_identity<DiagDailyCounts>) {
  using T = DiagDailyCounts;
  static constexpr base::FieldDesc fields[] = {
      field<&T::date>("date", kRequired),
      field<&T::device_key>("device_key", kRequired),
      field<&T::ok>("ok", kRequired),
      field<&T::failed>("failed", kRequired),
  };
  static constexpr base::RecordDesc desc{"DiagDailyCounts", fields};
  return desc;
}

const base::RecordDesc& describe(std::type_identity<DiagStateFile>) {
  using T = DiagStateFile;
  static constexpr base::FieldDesc fields[] = {
      field<&T::next_seq>("next_seq"),
      field<&T::daily>("daily"),
  };
  static constexpr base::RecordDesc desc{"DiagStateFile", fields};
  return desc;
}

std::expected<StoredDiagEvent, base::ReadError> deserialize_stored_diag_event(
    std::string_view text) {
  return base::read_json_record<StoredDiagEvent>(text);
}

std::expected<PrinterSnapshot, base::ReadError> deserialize_printer_snapshot(
    std::string_view text) {
  return base::read_json_record<PrinterSnapshot>(text);
}

std::expected<DiagStateFile, base::ReadError> deserialize_diag_state_file(std::string_view text) {
  return base::read_json_record<DiagStateFile>(text);
}

std::expected<DiagDailyCounts, base::ReadError> deserialize_diag_daily_counts(
    std::string_view text) {
  return base::read_json_record<DiagDailyCounts>(text);
}

}  // namespace hub::diag
