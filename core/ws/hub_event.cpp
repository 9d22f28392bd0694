#include "core/ws/hub_event.hpp"

#include "core/base/json_record.hpp"

namespace hub::ws {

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

const RecordDesc& describe(std::type_identity<DeviceStatusChanged>) {
  using T = DeviceStatusChanged;
  static constexpr FieldDesc fields[] = {field<&T::device_id>("device_id"),
                                         field<&T::state>("state")};
  static constexpr RecordDesc desc{"DeviceStatusChanged", fields};
  return desc;
}

const RecordDesc& describe(std::type_identity<ScaleWeight>) {
  using T = ScaleWeight;
  static constexpr FieldDesc fields[] = {
      field<&T::device_id>("device_id"),
      field<&T::weight_g>("weight_g"),
      field<&T::unit>("unit"),
      field<&T::stable>("stable"),
  };
  static constexpr RecordDesc desc{"ScaleWeight", fields};
  return desc;
}

namespace {

struct EventName {
  std::string_view operator()(const JobCompleted&) const { return kEventJobCompleted; }
  std::string_view operator()(const PrintersDiscovered&) const { return kEventPrintersDiscovered; }
  std::string_view operator()(const DeviceStatusChanged&) const {
    return kEventDeviceStatusChanged;
  }
  std::string_view operator()(const ScaleWeight&) const { return kEventScaleWeight; }
};

}  // namespace

std::string_view HubEvent::name() const { return std::visit(EventName{}, *payload_); }

std::string serialize_hub_event(const HubEvent& event) {
  std::string out;
  base::JsonObjectWriter o(out);
  o.begin();
  base::write_json_string(o.key("event"), event.name());
  o.key("data") +=
      std::visit([](const auto& data) { return base::to_json_text(data); }, event.payload());
  o.end();
  return out;
}

}  // namespace hub::ws
