#include "core/print/printer_records.hpp"

#include "core/base/json_record.hpp"

namespace hub::print {

using base::field;
using base::FieldDesc;
using base::kNullWhenAbsent;
using base::RecordDesc;

const RecordDesc& describe(std::type_identity<DiscoveredPrinter>) {
  using T = DiscoveredPrinter;
  static constexpr FieldDesc fields[] = {
      field<&T::device_id>("device_id"), field<&T::name>("name"),
      field<&T::model>("model"),         field<&T::connection>("connection"),
      field<&T::address>("address"),     field<&T::state>("state"),
      field<&T::kind>("kind"),
  };
  static constexpr RecordDesc desc{"DiscoveredPrinter", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<PaperChangeImpact>) {
  using T = PaperChangeImpact;
  static constexpr FieldDesc fields[] = {
      field<&T::cloud_unfit>("cloud_unfit", kNullWhenAbsent),
      field<&T::spool_pending>("spool_pending", kNullWhenAbsent),
  };
  static constexpr RecordDesc desc{"PaperChangeImpact", fields};
  return desc;
}

nlohmann::json printer_list_item_json(const PrinterListItem& item) {
  // The page is handed a null model; the list leaves the key out.
  base::WriteOptions options;
  options.nulls = false;
  auto tree = base::write_record(item.printer, options);
  nlohmann::json out = tree ? base::to_nlohmann(*tree) : nlohmann::json::object();
  out["state"] = item.state;
  return out;
}

}  // namespace hub::print
