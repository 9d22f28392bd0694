#include "core/scale/presets.hpp"

#include <gtest/gtest.h>

#include "core/base/json_record.hpp"
#include "core/scale/proto_ascii.hpp"
#include "core/scale/proto_cas.hpp"
#include "core/scale/proto_nci.hpp"
#include "core/scale/proto_toledo.hpp"

namespace hub::scale {
namespace {

TEST(LookupScalePreset, CodesAndAliases) {
  struct Case {
    std::string_view code;
    std::optional<std::string_view> row;
  };
  const Case cases[] = {
      {"", "generic_ascii"},
      {"  ", "generic_ascii"},
      {"generic_ascii", "generic_ascii"},
      {"custom_ascii", "generic_ascii"},
      {"cas_continuous", "cas"},
      {"cas", "cas"},
      {" nci\t", "nci"},
      {"toledo_continuous", "toledo_continuous"},
      {"and_stream", "and_stream"},
      {"NCI", std::nullopt},
      {"hid", std::nullopt},
      {"n ci", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto preset = lookup_scale_preset(c.code);
    ASSERT_EQ(preset.has_value(), c.row.has_value()) << c.code;
    if (preset) {
      EXPECT_EQ(preset->code, *c.row) << c.code;
    }
  }
}

TEST(LookupScalePreset, RowsCarryTheirOperations) {
  const auto nci = lookup_scale_preset("nci");
  ASSERT_TRUE(nci);
  EXPECT_EQ(nci->find_frame, &find_etx_frame);
  EXPECT_EQ(nci->parse_frame, &parse_nci_frame);
  ASSERT_TRUE(nci->poll);
  EXPECT_EQ(nci->poll->command, "W\r");
  EXPECT_EQ(nci->poll->interval_ms, 300u);
  const auto toledo = lookup_scale_preset("toledo_continuous");
  EXPECT_EQ(toledo->find_frame, &find_toledo_frame);
  EXPECT_EQ(toledo->parity, "even");
  EXPECT_EQ(toledo->data_bits, 7);
  EXPECT_EQ(lookup_scale_preset("cas")->find_frame, &find_cas_frame);
}

base::ScaleEntry entry_with(std::string protocol) {
  base::ScaleEntry entry;
  entry.device_id = "serial:/dev/ttyUSB0";
  entry.protocol = std::move(protocol);
  entry.baud = 4800;
  entry.data_bits = 7;
  entry.parity = "even";
  entry.stop_bits = 2;
  entry.unit_hint = "lb";
  return entry;
}

TEST(ResolvePresetSettings, EntryOverridesSerialParametersAndGivesHint) {
  const auto settings = resolve_preset_settings("nci", entry_with("nci"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->code, "nci");
  EXPECT_EQ(settings->baud, 4800u);
  EXPECT_EQ(settings->data_bits, 7);
  EXPECT_EQ(settings->parity, "even");
  EXPECT_EQ(settings->stop_bits, 2);
  EXPECT_EQ(settings->unit_hint, "lb");
  EXPECT_TRUE(settings->poll);
  EXPECT_EQ(settings->parse_frame, &parse_nci_frame);
  // The list keeps the preset's defaults.
  const auto list = cmd_list_scale_presets();
  EXPECT_EQ(list[2].baud, 9600u);
  EXPECT_EQ(list[2].data_bits, 8);
  EXPECT_EQ(list[2].parity, "none");
}

TEST(ResolvePresetSettings, WithoutEntryTheRowsDefaults) {
  const auto settings = resolve_preset_settings("cas_continuous", std::nullopt);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->code, "cas");
  EXPECT_EQ(settings->name_key, "scale.proto.cas");
  EXPECT_EQ(settings->baud, 9600u);
  EXPECT_EQ(settings->unit_hint, std::nullopt);
  EXPECT_FALSE(resolve_preset_settings("NCI", entry_with("NCI")));
}

TEST(ResolvePresetSettings, EmptyProtocolOpensAsGenericAscii) {
  const base::ScaleEntry entry;  // configuration defaults
  const auto settings = resolve_preset_settings(entry.protocol, entry);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->code, "generic_ascii");
  EXPECT_EQ(settings->find_frame, &find_line_frame);
  EXPECT_EQ(settings->parse_frame, &parse_ascii_frame);
  EXPECT_FALSE(settings->poll);
}

TEST(CustomAsciiSettings, GenericAsciiUnderItsOwnName) {
  const base::ScaleEntry entry = entry_with("custom_ascii");
  const ScaleSettings custom = custom_ascii_settings(entry);
  EXPECT_EQ(custom.code, "custom_ascii");
  EXPECT_EQ(custom.name_key, "scale.proto.custom_ascii");
  const ScaleSettings generic = *resolve_preset_settings("generic_ascii", entry);
  EXPECT_EQ(custom.find_frame, generic.find_frame);
  EXPECT_EQ(custom.parse_frame, generic.parse_frame);
  EXPECT_EQ(custom.poll, generic.poll);
  EXPECT_EQ(custom.baud, 4800u);
  EXPECT_EQ(custom.parity, "even");
  EXPECT_EQ(custom.unit_hint, "lb");
}

TEST(CmdListScalePresets, SixItemsInOrderAsJson) {
  EXPECT_EQ(
      base::to_json_text(cmd_list_scale_presets()),
      R"([{"code":"generic_ascii","name_key":"scale.proto.generic_ascii","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":false},)"
      R"({"code":"toledo_continuous","name_key":"scale.proto.toledo_continuous","baud":9600,"data_bits":7,"parity":"even","stop_bits":1,"poll":false},)"
      R"({"code":"nci","name_key":"scale.proto.nci","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":true},)"
      R"({"code":"cas","name_key":"scale.proto.cas","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":false},)"
      R"({"code":"and_stream","name_key":"scale.proto.and_stream","baud":9600,"data_bits":7,"parity":"even","stop_bits":1,"poll":false},)"
      R"({"code":"custom_ascii","name_key":"scale.proto.custom_ascii","baud":9600,"data_bits":8,"parity":"none","stop_bits":1,"poll":false}])");
}

}  // namespace
}  // namespace hub::scale
