#include "core/print/print_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace hub::print {
namespace {

DiscoveredPrinter printer(std::optional<std::string> model) {
  return {"net:10.0.0.7",  "Zebra ZD421", std::move(model), "network",
          "10.0.0.7:9100", "ready",       "label"};
}

TEST(PrintEventJson, NameAndDataKeysInDeclaredOrder) {
  struct Case {
    ws::HubEvent event;
    std::string_view name;
    std::string json;
  };
  const Case cases[] = {
      {job_completed_event({"j1", true, std::nullopt, "printed", "4×6 in"}), kEventJobCompleted,
       R"({"event":"print.job_completed","data":{"job_id":"j1","ok":true,"outcome":"printed","paper":"4×6 in"}})"},
      {job_completed_event({"j2", true, std::nullopt, "spooled", std::nullopt}), kEventJobCompleted,
       R"({"event":"print.job_completed","data":{"job_id":"j2","ok":true,"outcome":"spooled"}})"},
      // A document job: no outcome, no paper.
      {job_completed_event({"j3", true, std::nullopt, std::nullopt, std::nullopt}),
       kEventJobCompleted, R"({"event":"print.job_completed","data":{"job_id":"j3","ok":true}})"},
      {job_completed_event(
           {"j4", false, "[PRINT_FAILED] 打印机\"A\"\t\\离线\n", std::nullopt, std::nullopt}),
       kEventJobCompleted,
       R"({"event":"print.job_completed","data":{"job_id":"j4","ok":false,"error":"[PRINT_FAILED] 打印机\"A\"\t\\离线\n"}})"},
      {printers_discovered_event({{printer("ZD421"), printer(std::nullopt)}}),
       kEventPrintersDiscovered,
       R"({"event":"printer.discovered","data":{"printers":[)"
       R"({"device_id":"net:10.0.0.7","name":"Zebra ZD421","model":"ZD421","connection":"network","address":"10.0.0.7:9100","state":"ready","kind":"label"},)"
       R"({"device_id":"net:10.0.0.7","name":"Zebra ZD421","connection":"network","address":"10.0.0.7:9100","state":"ready","kind":"label"}]}})"},
      {printers_discovered_event({}), kEventPrintersDiscovered,
       R"({"event":"printer.discovered","data":{"printers":[]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.name(), c.name);
    EXPECT_EQ(c.event.text(), c.json);
  }
}

}  // namespace
}  // namespace hub::print
