#include "core/ws/hub_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hub::ws {
namespace {

print::DiscoveredPrinter printer(std::optional<std::string> model) {
  return {"net:10.0.0.7",  "Zebra ZD421", std::move(model), "network",
          "10.0.0.7:9100", "ready",       "label"};
}

TEST(HubEventJson, EveryEventWithItsDataKeysInDeclaredOrder) {
  struct Case {
    HubEventPayload payload;
    std::string_view name;
    std::string json;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {JobCompleted{"j1", true, std::nullopt, "printed", "4×6 in"}, kEventJobCompleted,
       R"({"event":"print.job_completed","data":{"job_id":"j1","ok":true,"outcome":"printed","paper":"4×6 in"}})"},
      {JobCompleted{"j2", true, std::nullopt, "spooled", std::nullopt}, kEventJobCompleted,
       R"({"event":"print.job_completed","data":{"job_id":"j2","ok":true,"outcome":"spooled"}})"},
      // A document job: no outcome, no paper.
      {JobCompleted{"j3", true, std::nullopt, std::nullopt, std::nullopt}, kEventJobCompleted,
       R"({"event":"print.job_completed","data":{"job_id":"j3","ok":true}})"},
      {JobCompleted{"j4", false, "[PRINT_FAILED] 打印机\"A\"\t\\离线\n", std::nullopt,
                    std::nullopt},
       kEventJobCompleted,
       R"({"event":"print.job_completed","data":{"job_id":"j4","ok":false,"error":"[PRINT_FAILED] 打印机\"A\"\t\\离线\n"}})"},
      {PrintersDiscovered{{printer("ZD421"), printer(std::nullopt)}}, kEventPrintersDiscovered,
       R"({"event":"printer.discovered","data":{"printers":[)"
       R"({"device_id":"net:10.0.0.7","name":"Zebra ZD421","model":"ZD421","connection":"network","address":"10.0.0.7:9100","state":"ready","kind":"label"},)"
       R"({"device_id":"net:10.0.0.7","name":"Zebra ZD421","connection":"network","address":"10.0.0.7:9100","state":"ready","kind":"label"}]}})"},
      {PrintersDiscovered{}, kEventPrintersDiscovered,
       R"({"event":"printer.discovered","data":{"printers":[]}})"},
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
    const HubEvent event(c.payload);
    EXPECT_EQ(event.name(), c.name);
    EXPECT_EQ(serialize_hub_event(event), c.json);
  }
}

TEST(HubEvent, CopiesShareOnePayload) {
  const HubEvent event(PrintersDiscovered{{printer("ZD421")}});
  const HubEvent copy = event;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&copy.payload(), &event.payload());
  EXPECT_EQ(serialize_hub_event(copy), serialize_hub_event(event));
}

}  // namespace
}  // namespace hub::ws
