#include "core/print/printer_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/json_record.hpp"

namespace hub::print {
namespace {

using base::PaperSize;
using base::PrinterEntry;

PrinterEntry entry(std::optional<std::string> model, std::optional<PaperSize> paper) {
  PrinterEntry e;
  e.device_id = "usb:0a5f:0164:ZD1";
  e.name = "标签机 \"ZD\"";
  e.model = std::move(model);
  e.connection = "usb";
  e.address = "0a5f:0164:ZD1";
  e.is_default = true;
  e.paper = std::move(paper);
  return e;
}

PrinterListItem list_item(std::optional<std::string> model, std::optional<PaperSize> paper) {
  return {entry(std::move(model), std::move(paper)), "ready"};
}

// Reply data: keys sorted whatever the declared order, 32-bit floats widened.
TEST(PrinterListItemJson, SortedKeysWidenedFloatsAbsentLeftOut) {
  struct Case {
    PrinterListItem item;
    std::string json;
  };
  const Case cases[] = {
      {list_item("ZD421", PaperSize{4.0f, 6.0f, "manual"}),
       R"({"address":"0a5f:0164:ZD1","connection":"usb","device_id":"usb:0a5f:0164:ZD1",)"
       R"("is_default":true,"is_default_document":false,"kind":"label","model":"ZD421",)"
       R"("name":"标签机 \"ZD\"","paper":{"h_in":6.0,"source":"manual","w_in":4.0},"state":"ready"})"},
      {list_item(std::nullopt, PaperSize{2.3f, 1.25f, "auto"}),
       R"({"address":"0a5f:0164:ZD1","connection":"usb","device_id":"usb:0a5f:0164:ZD1",)"
       R"("is_default":true,"is_default_document":false,"kind":"label","name":"标签机 \"ZD\"",)"
       R"("paper":{"h_in":1.25,"source":"auto","w_in":2.299999952316284},"state":"ready"})"},
      {list_item(std::nullopt, PaperSize{std::nanf(""), 12.0f, "manual"}),
       R"({"address":"0a5f:0164:ZD1","connection":"usb","device_id":"usb:0a5f:0164:ZD1",)"
       R"("is_default":true,"is_default_document":false,"kind":"label","name":"标签机 \"ZD\"",)"
       R"("paper":{"h_in":12.0,"source":"manual","w_in":null},"state":"ready"})"},
      {list_item(std::nullopt, std::nullopt),
       R"({"address":"0a5f:0164:ZD1","connection":"usb","device_id":"usb:0a5f:0164:ZD1",)"
       R"("is_default":true,"is_default_document":false,"kind":"label","name":"标签机 \"ZD\"",)"
       R"("state":"ready"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump_json(printer_list_item_json(c.item)), c.json);
}

// The page's form: declared order, 32-bit floats in their own shortest form, model null.
TEST(PrinterEntryPageJson, DeclaredOrderShortFloatsModelNullPaperLeftOut) {
  struct Case {
    PrinterEntry entry;
    std::string json;
  };
  const Case cases[] = {
      {entry("ZD421", PaperSize{2.3f, 6.0f, "manual"}),
       R"({"device_id":"usb:0a5f:0164:ZD1","name":"标签机 \"ZD\"","model":"ZD421",)"
       R"("connection":"usb","address":"0a5f:0164:ZD1","is_default":true,)"
       R"("paper":{"w_in":2.3,"h_in":6.0,"source":"manual"},"is_default_document":false,)"
       R"("kind":"label"})"},
      {entry(std::nullopt, std::nullopt),
       R"({"device_id":"usb:0a5f:0164:ZD1","name":"标签机 \"ZD\"","model":null,)"
       R"("connection":"usb","address":"0a5f:0164:ZD1","is_default":true,)"
       R"("is_default_document":false,"kind":"label"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_json_text(c.entry), c.json);
  EXPECT_EQ(base::to_json_text(std::vector<PrinterEntry>{}), "[]");
  const std::string list = base::to_json_text(std::vector<PrinterEntry>{
      entry(std::nullopt, std::nullopt), entry("ZD421", PaperSize{2.3f, 6.0f, "manual"})});
  EXPECT_EQ(list, "[" + cases[1].json + "," + cases[0].json + "]");
}

TEST(PaperSizePageJson, DirectForm) {
  struct Case {
    PaperSize paper;
    std::string json;
  };
  const Case cases[] = {
      {{2.3f, 12.0f, "manual"}, R"({"w_in":2.3,"h_in":12.0,"source":"manual"})"},
      {{0.1f, 1e-7f, "a"}, R"({"w_in":0.1,"h_in":1.0e-7,"source":"a"})"},
      {{std::numeric_limits<float>::infinity(), -0.0f, ""},
       R"({"w_in":null,"h_in":-0.0,"source":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_json_text(c.paper), c.json);
}

TEST(DiscoveredPrinterJson, DirectFormModelLeftOutWhenAbsent) {
  const DiscoveredPrinter with{"usb:0a5f:0164:ZD1", "Zebra", "ZD421", "usb",
                               "0a5f:0164:ZD1",     "ready", "label"};
  DiscoveredPrinter without = with;
  without.model.reset();
  without.name = "Office\\HP";
  EXPECT_EQ(base::to_json_text(std::vector<DiscoveredPrinter>{with, without}),
            R"([{"device_id":"usb:0a5f:0164:ZD1","name":"Zebra","model":"ZD421",)"
            R"("connection":"usb","address":"0a5f:0164:ZD1","state":"ready","kind":"label"},)"
            R"({"device_id":"usb:0a5f:0164:ZD1","name":"Office\\HP","connection":"usb",)"
            R"("address":"0a5f:0164:ZD1","state":"ready","kind":"label"}])");
}

TEST(PaperChangeImpactJson, AbsentCountsAreNull) {
  struct Case {
    PaperChangeImpact impact;
    std::string json;
  };
  const Case cases[] = {
      {{3, std::nullopt}, R"({"cloud_unfit":3,"spool_pending":null})"},
      {{std::nullopt, std::nullopt}, R"({"cloud_unfit":null,"spool_pending":null})"},
      {{0, std::numeric_limits<std::uint64_t>::max()},
       R"({"cloud_unfit":0,"spool_pending":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_json_text(c.impact), c.json);
}

}  // namespace
}  // namespace hub::print
