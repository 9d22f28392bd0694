#include "core/print/print_events.hpp"

#include "core/base/json_record.hpp"

namespace hub::print {

using base::field;
using base::FieldDesc;
using base::RecordDesc;

const RecordDesc& describe(std::type_identity<JobCompleted>) {
  using T = JobCompleted;
  static constexpr FieldDesc fields[] = {
      field<&T::job_id>("job_id"),   field<&T::ok>("ok"),       field<&T::error>("error"),
      field<&T::outcome>("outcome"), field<&T::paper>("paper"),
  };
  static constexpr RecordDesc desc{"JobCompleted", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<PrintersDiscovered>) {
  static constexpr FieldDesc fields[] = {field<&PrintersDiscovered::printers>("printers")};
  static constexpr RecordDesc desc{"PrintersDiscovered", fields};
  return desc;
}

ws::HubEvent job_completed_event(const JobCompleted& done) {
  return ws::HubEvent::of(kEventJobCompleted, done);
}

ws::HubEvent printers_discovered_event(const PrintersDiscovered& found) {
  return ws::HubEvent::of(kEventPrintersDiscovered, found);
}

}  // namespace hub::print
