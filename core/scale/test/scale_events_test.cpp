#include "core/scale/scale_events.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "core/ws/hub_event.hpp"

namespace hub::scale {
namespace {

TEST(ScaleEventJson, EveryEventWithItsDataKeysInDeclaredOrder) {
  struct Case {
    std::variant<DeviceStatusChanged, ScaleWeight> payload;
    std::string_view name;
    std::string json;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {DeviceStatusChanged{"scale-ser:/dev/ttyUSB0", "overload"}, kEventDeviceStatusChanged,
       R"({"event":"device.status_changed","data":{"device_id":"scale-ser:/dev/ttyUSB0","state":"overload"}})"},
      {ScaleWeight{"s1", 12, "g", true}, kEventScaleWeight,
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":12.0,"unit":"g","stable":true}})"},
      {ScaleWeight{"s1", 2.3, "kg", false}, kEventScaleWeight,
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":2.3,"unit":"kg","stable":false}})"},
      {ScaleWeight{"s1", -0.5, "g", false}, kEventScaleWeight,
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":-0.5,"unit":"g","stable":false}})"},
      {ScaleWeight{"s1", nan, "g", false}, kEventScaleWeight,
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":null,"unit":"g","stable":false}})"},
      {ScaleWeight{"s1", -inf, "g", true}, kEventScaleWeight,
       R"({"event":"scale.weight","data":{"device_id":"s1","weight_g":null,"unit":"g","stable":true}})"},
  };
  for (const auto& c : cases) {
    const ws::HubEvent event =
        std::visit([&](const auto& data) { return ws::HubEvent::of(c.name, data); }, c.payload);
    EXPECT_EQ(event.text(), c.json);
  }
}

}  // namespace
}  // namespace hub::scale
