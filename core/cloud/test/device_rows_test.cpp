// The ledger's rows as values, on one fetched-rows fixture: indexes, bodies as sent, the
// leftover rows chosen for deletion and the fallback's pairing.
#include "core/cloud/device_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/base/json_write.hpp"
#include "core/base/version.hpp"
#include "core/cloud/test/ledger_fixture.hpp"

namespace hub::cloud {
namespace {

using nlohmann::json;
using test::fetched_fixture;
using test::fixture_context;
using test::kNow;

// Feeds one JSON fixture through `fetched_rows` into the index builders, the write builders, the
// summaries and the pairing, and compares results with literal expectations. Bodies are compared
// as dumped text, so key order, number formatting and the choice between null and an absent key
// are all part of the check. The tests share nothing but the fixture, the context and `kNow`, and
// need no order among themselves. The order of the fixture's rows matters, though: the printer
// index keeps the last row of a name, the pairing takes the first, and summaries follow fetch
// order.
std::string dump(const json& v) { return base::dump_json(v); }

// The address, model, connection and kind set here are spelled out in the expected bodies below,
// so a change here must be made there too. Without a paper argument the entry has none, which the
// body cases use to check that a row's old paper is dropped.
base::PrinterEntry printer(std::string name, std::optional<base::PaperSize> paper = std::nullopt) {
  base::PrinterEntry p;
  p.device_id = "net:10.0.0.5:9100";
  p.name = std::move(name);
  p.model = "ZD421";
  p.connection = "network";
  p.address = "10.0.0.5:9100";
  p.kind = "label";
  p.paper = std::move(paper);
  return p;
}

// The family is a parameter because the expected connection depends on it. The other values are
// fixed, and the expected config text in ScaleRowBodies repeats them.
base::ScaleEntry scale(std::string name, std::string family) {
  base::ScaleEntry s;
  s.device_id = "scale:1";
  s.name = std::move(name);
  s.family = std::move(family);
  s.protocol = "generic";
  s.port = "/dev/ttyUSB0";
  s.baud = 9600;
  s.data_bits = 7;
  s.parity = "even";
  s.stop_bits = 2;
  s.is_default = true;
  // Differs from the "g" and "kg" the fixture's rows hold, so a leaked value would show up in the
  // body comparison.
  s.unit_hint = "lb";  // never sent
  return s;
}

TEST(DeviceRows, FetchedRowsAreTheArrayElementsOnly) {
  // Every element is passed on, including rows that later steps leave out; choosing usable rows is
  // the work of the indexes and summaries.
  EXPECT_EQ(fetched_rows(fetched_fixture()).size(), fetched_fixture().size());
  // A lone object is not treated as one row, and null gives an empty list instead of an error.
  EXPECT_TRUE(fetched_rows(json::object({{"id", "x"}})).empty());
  EXPECT_TRUE(fetched_rows(json(nullptr)).empty());
}

TEST(DeviceRows, HubRowBodies) {
  CloudContext ctx = fixture_context();
  // Read from the constant, so a version bump needs no change to the expected text.
  const std::string v(base::kHubVersion);
  EXPECT_EQ(dump(hub_row_update_body(ctx, kNow)),
            R"({"hub_version":")" + v +
                R"(","last_heartbeat_at":"2025-01-02T03:04:05.006Z","name":"station-1a2b3c4d",)"
                R"("platform":"linux","warehouse_id":"wh-A"})");
  ctx.warehouse_id.reset();  // clears the row's warehouse
  // A creation carries `organization_id`, which the update above lacks. The missing warehouse is
  // sent as an explicit null, unlike in the device rows below, where the key is left out.
  EXPECT_EQ(dump(hub_row_create_body(ctx, kNow)),
            R"({"hub_version":")" + v +
                R"(","last_heartbeat_at":"2025-01-02T03:04:05.006Z","name":"station-1a2b3c4d",)"
                R"("organization_id":"org-1","platform":"linux","warehouse_id":null})");
}

// Of the two "Twice" rows, r-dup1 and r-dup2, the later one stays. "Label", "label" and "Label "
// are three separate keys, since names are neither trimmed nor folded. The camera row named
// "Numeric" is not taken.
TEST(DeviceRows, PrinterIndexTakesUntypedRowsAndTheLastOfAName) {
  const PrinterRowIndex index = build_printer_row_index(fetched_rows(fetched_fixture()));
  // Reduced to name and id so that one comparison catches both missing and surplus rows.
  std::map<std::string, std::string> ids;
  for (const auto& [name, row] : index) ids[name] = row.id;
  const std::map<std::string, std::string> expected = {
      {"Label", "r-label"}, {"NoType", "r-notype"}, {"Empty", "r-empty"},    {"Twice", "r-dup2"},
      {"label", "r-case"},  {"Label ", "r-blank"},  {"TypeNum", "r-typenum"}};
  EXPECT_EQ(ids, expected);
  // This differs from the "wh-A" binding, which makes "Label" the drift case in PrinterRowBodies.
  EXPECT_EQ(index.at("Label").warehouse_id, "wh-B");
  EXPECT_EQ(index.at("Twice").warehouse_id, std::nullopt);  // null is no warehouse
  // The index keeps a null config apart from an absent one, which reads as an empty object. The
  // write step turns this null into `{}`, as the "NoType" body case shows.
  EXPECT_EQ(index.at("NoType").config, json(nullptr));
  EXPECT_EQ(index.at("Twice").config, json::object());  // no config member
}

// Unlike the printer index, this one leaves out rows without a type, and the type is compared with
// case: the "Bench" row typed "Scale" is not taken.
TEST(DeviceRows, ScaleIndexTakesOnlyExactScaleRows) {
  const ScaleRowIndex index = build_scale_row_index(fetched_rows(fetched_fixture()));
  std::map<std::string, std::string> ids;
  for (const auto& [name, row] : index) ids[name] = row.id;
  const std::map<std::string, std::string> expected = {
      {"Dup", "r-scale-as-printer"}, {"Bench", "r-scale"}, {"Gone scale", "r-scale-old"}};
  EXPECT_EQ(ids, expected);
}

struct RowCase {
  std::string name;
  std::string body;
  std::optional<std::string> row_id;  // none: a creation
  // The warehouse the cloud row already holds when it differs from the binding's; unset when there
  // is nothing to report.
  std::optional<std::string> drift{};
};

// Checks the three outputs together, because a right body sent to the wrong row, or a drift left
// unreported, would be just as wrong.
void expect_write(const DeviceRowWrite& w, const RowCase& c) {
  EXPECT_EQ(dump(w.body), c.body);
  EXPECT_EQ(w.row_id, c.row_id);
  EXPECT_EQ(w.drifted_warehouse, c.drift);
}

TEST(DeviceRows, PrinterRowBodies) {
  const PrinterRowIndex index = build_printer_row_index(fetched_rows(fetched_fixture()));
  // JSON has no NaN, so a width like this must come out as null and still leave a valid body.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    RowCase want;
    base::PrinterEntry printer;
    // The binding's warehouse, not the row's. A case overrides it with "wh-B" to match the "Label"
    // row, or with nullopt for a binding without one.
    std::optional<std::string> warehouse = "wh-A";
  };
  base::PrinterEntry bare = printer("NoType");
  // An absent model is sent as null and not left out.
  bare.model.reset();
  bare.kind = "document";
  bare.connection = "usb";
  bare.address = "usb:0a5f:0001";
  // Keys are dumped in alphabetical order, so this piece fits between `device_type` and `model` in
  // all the bodies.
  const std::string tail = R"("hub_id":"hub-9","last_seen_at":"2025-01-02T03:04:05.006Z",)";
  // The config is merged: "Label" keeps its `dpi` of 203 while `paper` is replaced, or removed
  // when the printer has none. With "wh-A" bound and "wh-B" in the row, the body omits
  // `warehouse_id` and the drift reports "wh-B"; with "wh-B" bound, the key is sent and there is
  // no drift. The width 2.3f prints as 2.299999952316284 because the float is widened to double
  // first.
  const std::vector<Case> cases = {
      {{"drifted warehouse: the cloud's stays, paper merged into the row's config",
        R"({"address":"10.0.0.5:9100","config":{"dpi":203,"paper":{"h_in":4.0,"source":"manual",)"
        R"("w_in":2.299999952316284}},"connection":"network","device_type":"printer",)" +
            tail +
            R"("model":"ZD421","name":"Label","organization_id":"org-1",)"
            R"("printer_kind":"label","status":"unknown"})",
        "r-label", "wh-B"},
       printer("Label", base::PaperSize{2.3f, 4.0f, "manual"})},
      {{"same warehouse written again, no paper drops the row's paper",
        R"({"address":"10.0.0.5:9100","config":{"dpi":203},"connection":"network",)"
        R"("device_type":"printer",)" +
            tail +
            R"("model":"ZD421","name":"Label","organization_id":"org-1",)"
            R"("printer_kind":"label","status":"unknown","warehouse_id":"wh-B"})",
        "r-label"},
       printer("Label"),
       "wh-B"},
      {{"no binding warehouse: no key, no drift",
        R"({"address":"10.0.0.5:9100","config":{"dpi":203},"connection":"network",)"
        R"("device_type":"printer",)" +
            tail +
            R"("model":"ZD421","name":"Label","organization_id":"org-1",)"
            R"("printer_kind":"label","status":"unknown"})",
        "r-label"},
       printer("Label"),
       std::nullopt},
      {{"untyped row with null config, no model",
        R"({"address":"usb:0a5f:0001","config":{},"connection":"usb","device_type":"printer",)" +
            tail +
            R"("model":null,"name":"NoType","organization_id":"org-1",)"
            R"("printer_kind":"document","status":"unknown","warehouse_id":"wh-A"})",
        "r-notype"},
       bare},
      {{"text config replaced; NaN width is null",
        R"({"address":"10.0.0.5:9100","config":{"paper":{"h_in":6.0,"source":"roll","w_in":null}},)"
        R"("connection":"network","device_type":"printer",)" +
            tail +
            R"("model":"ZD421","name":"Empty","organization_id":"org-1",)"
            R"("printer_kind":"label","status":"unknown","warehouse_id":"wh-A"})",
        "r-empty"},
       printer("Empty", base::PaperSize{nan, 6.0f, "roll"})},
      {{"a scale row of the name is no match",
        R"({"address":"10.0.0.5:9100","config":{},"connection":"network","device_type":"printer",)" +
            tail +
            R"("model":"ZD421","name":"Dup","organization_id":"org-1",)"
            R"("printer_kind":"label","status":"unknown","warehouse_id":"wh-A"})",
        std::nullopt},
       printer("Dup")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.name);
    CloudContext ctx = fixture_context();
    ctx.warehouse_id = c.warehouse;
    expect_write(printer_row_write(ctx, "hub-9", c.printer, index, kNow), c.want);
  }
  // Names match byte for byte; a row with a numeric id is not indexed; the later duplicate wins.
  const std::vector<std::pair<std::string, std::optional<std::string>>> matches = {
      {"Twice", "r-dup2"},
      {"label", "r-case"},
      {"LABEL", std::nullopt},
      {"Numeric", std::nullopt},
      {" Label", std::nullopt}};
  // A nullopt here means the write becomes a creation, so "LABEL" would get a row of its own
  // beside "Label" and "label".
  for (const auto& [name, id] : matches) {
    EXPECT_EQ(printer_row_write(fixture_context(), "hub-9", printer(name), index, kNow).row_id, id)
        << name;
  }
}

TEST(DeviceRows, ScaleRowBodies) {
  const ScaleRowIndex index = build_scale_row_index(fetched_rows(fetched_fixture()));
  struct Case {
    RowCase want;
    base::ScaleEntry scale;
    std::optional<std::string> warehouse = "wh-A";
  };
  // The eight config keys in dump order, without the closing brace, so that a case can append a
  // key kept from the row. `unit_hint` sorts after `stop_bits` and therefore fits at the end.
  const std::string keys =
      R"("baud":9600,"data_bits":7,"family":"%s","is_default":true,"parity":"even",)"
      R"("port":"/dev/ttyUSB0","protocol":"generic","stop_bits":2)";
  // Works on a copy of `keys` and puts the family in place of the `%s` marker, so the template
  // stays whole for the next case.
  auto config = [&](std::string_view family) {
    std::string k = keys;
    k.replace(k.find("%s"), 2, family);
    return k;
  };
  const std::string mid = R"(,"device_type":"scale","hub_id":"hub-9",)"
                          R"("last_seen_at":"2025-01-02T03:04:05.006Z",)";
  // Just the exact family "hid" gives a usb connection; "HID" and "hid " both give serial. Keys
  // already in the row's config survive, so "Bench" keeps its "g" while the entry's own hint stays
  // out.
  const std::vector<Case> cases = {
      {{"hid over a row with extra keys: usb, the extra key kept, baud replaced",
        R"({"address":"/dev/ttyUSB0","config":{)" + config("hid") +
            R"(,"unit_hint":"g"},"connection":"usb")" + mid +
            R"("name":"Bench","organization_id":"org-1","status":"unknown","warehouse_id":"wh-A"})",
        "r-scale"},
       scale("Bench", "hid")},
      {{"HID in capitals is serial; no binding warehouse",
        R"({"address":"/dev/ttyUSB0","config":{)" + config("HID") +
            R"(,"unit_hint":"kg"},"connection":"serial")" + mid +
            R"("name":"Dup","organization_id":"org-1","status":"unknown"})",
        "r-scale-as-printer"},
       scale("Dup", "HID"),
       std::nullopt},
      {{"a printer row of the name is no match; exactly the eight keys",
        R"({"address":"/dev/ttyUSB0","config":{)" + config("hid ") + R"(},"connection":"serial")" +
            mid +
            R"("name":"Label","organization_id":"org-1","status":"unknown","warehouse_id":"wh-A"})",
        std::nullopt},
       scale("Label", "hid ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.name);
    CloudContext ctx = fixture_context();
    ctx.warehouse_id = c.warehouse;
    expect_write(scale_row_write(ctx, "hub-9", c.scale, index, kNow), c.want);
  }
}

// Rows with a numeric id are dropped, but duplicates, cameras and odd types stay. A row without a
// usable type gets an empty string, as "NoType" and "TypeNum" show. The stale-row selection below
// works on this list.
TEST(DeviceRows, SummariesKeepUsableRowsInOrder) {
  const std::vector<DeviceRowSummary> expected = {{"r-label", "Label", "printer"},
                                                  {"r-notype", "NoType", ""},
                                                  {"r-empty", "Empty", ""},
                                                  {"r-scale-as-printer", "Dup", "scale"},
                                                  {"r-dup1", "Twice", "printer"},
                                                  {"r-dup2", "Twice", "printer"},
                                                  {"r-numeric-cam", "Numeric", "camera"},
                                                  {"r-case", "label", "printer"},
                                                  {"r-blank", "Label ", "printer"},
                                                  {"r-Scale", "Bench", "Scale"},
                                                  {"r-scale", "Bench", "scale"},
                                                  {"r-scale-old", "Gone scale", "scale"},
                                                  {"r-typenum", "TypeNum", ""}};
  EXPECT_EQ(summarize_device_rows(fetched_fixture()), expected);
  // Even an object that looks like a usable row yields nothing unless it sits in an array.
  EXPECT_TRUE(summarize_device_rows(json::object({{"id", "a"}, {"name", "b"}})).empty());
}

// A row is stale when its type matches exactly and its name is not configured. Untyped rows such
// as "NoType" and "Empty" are not chosen, although the printer index would adopt them.
TEST(DeviceRows, StaleRowsOfEachKind) {
  const auto rows = summarize_device_rows(fetched_fixture());
  using Ids = std::vector<std::string>;
  // Keeps the order, so the comparisons also check that stale rows come out in fetch order.
  auto ids = [](const std::vector<StaleDeviceRow>& stale) {
    Ids out;
    for (const auto& s : stale) out.push_back(s.id);
    return out;
  };
  // With just "Label" configured, r-label is spared while "label" and "Label " are still stale.
  // Configuring "Twice" spares both of its rows, not just the one the index would use. "Gone
  // scale" has no effect here, being no printer row's name.
  const std::vector<std::pair<NameSet, Ids>> printers = {
      {{}, {"r-label", "r-dup1", "r-dup2", "r-case", "r-blank"}},
      {{"Label"}, {"r-dup1", "r-dup2", "r-case", "r-blank"}},
      {{"Label", "Twice", "Gone scale"}, {"r-case", "r-blank"}},
  };
  for (const auto& [names, want] : printers) {
    EXPECT_EQ(ids(collect_stale_printer_rows(rows, names)), want) << names.size();
  }
  // r-Scale is missing even with no names configured, because its type differs in case.
  const std::vector<std::pair<NameSet, Ids>> scales = {
      {{}, {"r-scale-as-printer", "r-scale", "r-scale-old"}},
      {{"Bench", "Label"}, {"r-scale-as-printer", "r-scale-old"}},
      {{"Dup", "Bench", "Gone scale"}, {}},
  };
  for (const auto& [names, want] : scales) {
    EXPECT_EQ(ids(collect_stale_scale_rows(rows, names)), want) << names.size();
  }
  const auto stale = collect_stale_scale_rows(rows, {});
  EXPECT_EQ(stale.front(), (StaleDeviceRow{"r-scale-as-printer", "Dup"}));
}

// Works on the raw rows and not on the index, so "Twice" gives r-dup1 here where the printer index
// gives r-dup2.
TEST(DeviceRows, FallbackPairingTakesTheFirstRowOfAName) {
  const std::vector<json> rows = fetched_rows(fetched_fixture());
  const std::vector<std::pair<std::string, std::optional<DeviceMappingEntry>>> cases = {
      {"Label", DeviceMappingEntry{"r-label", "Label"}},
      {"Dup", DeviceMappingEntry{"r-scale-as-printer", "Dup"}},  // a scale row maps a printer
      {"Twice", DeviceMappingEntry{"r-dup1", "Twice"}},
      {"label", DeviceMappingEntry{"r-case", "label"}},
      {"Numeric", std::nullopt},  // first row's id is a number; the later one is not tried
      {"Nobody", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(match_printer_row(printer(name), rows), want) << name;
  }
}

}  // namespace
}  // namespace hub::cloud
