#include "core/scale/scale_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/json_parse.hpp"
#include "core/base/json_record.hpp"

namespace hub::scale {
namespace {

using base::ScaleEntry;

ScaleEntry entry(std::string device_id, std::string name, std::string port) {
  ScaleEntry e;
  e.device_id = std::move(device_id);
  e.name = std::move(name);
  e.port = std::move(port);
  return e;
}

TEST(WeightReadingJson, SortedKeysAndNonFiniteWeightNull) {
  struct Case {
    ScaleReading reading;
    std::string json;
  };
  const Case cases[] = {
      {{1234.5, "g", true}, R"({"stable":true,"unit":"g","weight_g":1234.5})"},
      {{12, "kg", false}, R"({"stable":false,"unit":"kg","weight_g":12.0})"},
      {{0.1 + 0.2, "g", true}, R"({"stable":true,"unit":"g","weight_g":0.30000000000000004})"},
      {{std::nan(""), "g", false}, R"({"stable":false,"unit":"g","weight_g":null})"},
      {{std::numeric_limits<double>::infinity(), "lb", false},
       R"({"stable":false,"unit":"lb","weight_g":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::dump_json(weight_reading_json(c.reading)), c.json);
}

TEST(ScaleEntryStatusJson, StateFollowsTheOpenSession) {
  ScaleEntry e = entry("scale:1234", "桌秤", "/dev/hidraw0");
  e.family = "hid";
  e.is_default = true;
  e.unit_hint = "kg";
  e.baud = 4800;
  EXPECT_EQ(base::dump_json(scale_entry_status_json(e, true)),
            R"({"device_id":"scale:1234","family":"hid","is_default":true,"name":"桌秤",)"
            R"("port":"/dev/hidraw0","protocol":"","state":"ready"})");
  e.is_default = false;
  e.protocol = "nci";
  EXPECT_EQ(base::dump_json(scale_entry_status_json(e, false)),
            R"({"device_id":"scale:1234","family":"hid","is_default":false,"name":"桌秤",)"
            R"("port":"/dev/hidraw0","protocol":"nci","state":"unknown"})");
}

TEST(ScalePageJson, DirectForms) {
  ScaleEntry with_hint = entry("scale-ser:/dev/ttyUSB0", "Bench", "/dev/ttyUSB0");
  with_hint.protocol = "toledo_continuous";
  with_hint.data_bits = 7;
  with_hint.parity = "even";
  with_hint.unit_hint = "kg";
  const ScaleEntry plain = entry("s2", "Floor", "COM3");
  EXPECT_EQ(base::to_json_text(std::vector<ScaleEntry>{with_hint, plain}),
            R"([{"device_id":"scale-ser:/dev/ttyUSB0","name":"Bench","port":"/dev/ttyUSB0",)"
            R"("baud":9600,"protocol":"toledo_continuous","family":"serial","data_bits":7,)"
            R"("parity":"even","stop_bits":1,"is_default":false,"unit_hint":"kg"},)"
            R"({"device_id":"s2","name":"Floor","port":"COM3","baud":9600,"protocol":"",)"
            R"("family":"serial","data_bits":8,"parity":"none","stop_bits":1,)"
            R"("is_default":false}])");

  EXPECT_EQ(
      base::to_json_text(DiscoveredScale{"scale:SN1", "USB 秤", "usb", "SN1", "ready", "hid"}),
      R"({"device_id":"scale:SN1","name":"USB 秤","connection":"usb","address":"SN1",)"
      R"("state":"ready","family":"hid"})");

  const std::vector<ScalePresetSummary> presets = {
      {"nci", "scale.proto.nci", 9600, 8, "none", 1, true},
      {"custom_ascii", "scale.proto.custom_ascii", 4294967295u, 255, "odd", 2, false},
  };
  EXPECT_EQ(base::to_json_text(presets),
            R"([{"code":"nci","name_key":"scale.proto.nci","baud":9600,"data_bits":8,)"
            R"("parity":"none","stop_bits":1,"poll":true},)"
            R"({"code":"custom_ascii","name_key":"scale.proto.custom_ascii","baud":4294967295,)"
            R"("data_bits":255,"parity":"odd","stop_bits":2,"poll":false}])");
}

std::expected<ScaleEntry, std::string> from_text(std::string_view text) {
  auto tree = base::parse_json(text);
  EXPECT_TRUE(tree) << text;
  if (!tree) return std::unexpected(std::string("unparsed"));
  return deserialize_scale_entry(*tree);
}

TEST(DeserializeScaleEntry, ObjectAndArrayFormsWithTheConfigDefaults) {
  const ScaleEntry minimal = entry("s1", "Bench", "COM3");
  ScaleEntry full = minimal;
  full.baud = 4294967295u;
  full.protocol = "cas";
  full.family = "hid";
  full.data_bits = 7;
  full.parity = "even";
  full.stop_bits = 2;
  full.is_default = true;
  full.unit_hint = "kg";
  struct Case {
    std::string text;
    ScaleEntry expected;
  };
  const Case cases[] = {
      {R"({"device_id":"s1","name":"Bench","port":"COM3"})", minimal},
      {R"({"port":"COM3","Baud":1,"extra":[1,{"a":null}],"name":"Bench","device_id":"s1"})",
       minimal},
      {R"({"device_id":"s1","name":"Bench","port":"COM3","unit_hint":null})", minimal},
      {R"(["s1","Bench","COM3"])", minimal},
      {R"({"device_id":"s1","name":"Bench","port":"COM3","baud":4294967295,"protocol":"cas",)"
       R"("family":"hid","data_bits":7,"parity":"even","stop_bits":2,"is_default":true,)"
       R"("unit_hint":"kg"})",
       full},
      {R"(["s1","Bench","COM3",4294967295,"cas","hid",7,"even",2,true,"kg"])", full},
  };
  for (const auto& c : cases) {
    auto r = from_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // A short array: the keys after the given ones take their defaults.
  auto partial = from_text(R"(["s1","Bench","COM3",19200,"nci"])");
  ASSERT_TRUE(partial);
  ScaleEntry expected = minimal;
  expected.baud = 19200;
  expected.protocol = "nci";
  EXPECT_EQ(*partial, expected);
}

TEST(DeserializeScaleEntry, ErrorTextsWithoutPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"n","port":"p"})", "missing field `device_id`"},
      {R"({"port":"p"})", "missing field `device_id`"},
      {R"({"device_id":"s","port":"p"})", "missing field `name`"},
      {R"({"device_id":"s","name":"n"})", "missing field `port`"},
      {R"({"Device_Id":"s","name":"n","port":"p"})", "missing field `device_id`"},
      {R"({"device_id":"s","name":"n","port":"p","device_id":"t"})", "duplicate field `device_id`"},
      {R"({"device_id":"s","name":"n","port":"p","unit_hint":null,"unit_hint":"g"})",
       "duplicate field `unit_hint`"},
      {R"(["s","n"])", "invalid length 2, expected struct ScaleEntry with 11 elements"},
      {R"([])", "invalid length 0, expected struct ScaleEntry with 11 elements"},
      {R"(["s","n","p",9600,"","serial",8,"none",1,false,null,0])",
       "invalid length 12, expected fewer elements in array"},
      // Null selects no default.
      {R"({"device_id":"s","name":"n","port":"p","baud":null})",
       "invalid type: null, expected u32"},
      {R"({"device_id":"s","name":"n","port":"p","protocol":null})",
       "invalid type: null, expected a string"},
      {R"({"device_id":"s","name":"n","port":"p","baud":-1})",
       "invalid value: integer out of range, expected u32"},
      {R"({"device_id":"s","name":"n","port":"p","baud":4294967296})",
       "invalid value: integer out of range, expected u32"},
      {R"({"device_id":"s","name":"n","port":"p","baud":9600.0})",
       "invalid type: floating point, expected u32"},
      {R"({"device_id":"s","name":"n","port":"p","baud":96e2})",
       "invalid type: floating point, expected u32"},
      {R"({"device_id":"s","name":"n","port":"p","data_bits":256})",
       "invalid value: integer out of range, expected u8"},
      {R"({"device_id":"s","name":"n","port":"p","stop_bits":"1"})",
       "invalid type: string, expected u8"},
      {R"({"device_id":"s","name":"n","port":"p","is_default":"true"})",
       "invalid type: string, expected a boolean"},
      {R"({"device_id":"s","name":"n","port":"p","parity":1})",
       "invalid type: integer, expected a string"},
      {R"({"device_id":"s","name":"n","port":"p","unit_hint":[]})",
       "invalid type: sequence, expected a string"},
      {R"(["s","n",3])", "invalid type: integer, expected a string"},
      {R"("s1")", "invalid type: string, expected struct ScaleEntry"},
      {R"(null)", "invalid type: null, expected struct ScaleEntry"},
      {R"(9600)", "invalid type: integer, expected struct ScaleEntry"},
      {R"(true)", "invalid type: boolean, expected struct ScaleEntry"},
  };
  for (const auto& c : cases) {
    auto r = from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace hub::scale
