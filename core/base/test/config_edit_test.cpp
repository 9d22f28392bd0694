#include "core/base/config_edit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace hub::base {
namespace {

// A printer reduced to what the default rules look at: its id and its two flags.
struct Flagged {
  std::string id;
  bool label = false;
  bool doc = false;
  friend bool operator==(const Flagged&, const Flagged&) = default;
  friend void PrintTo(const Flagged& f, std::ostream* os) {
    *os << f.id << (f.label ? "+label" : "") << (f.doc ? "+doc" : "");
  }
};

PrinterEntry printer(const Flagged& f, std::string name = "") {
  PrinterEntry p;
  p.device_id = f.id;
  p.name = name.empty() ? f.id : name;
  p.connection = "usb";
  p.address = f.id;
  p.is_default = f.label;
  p.is_default_document = f.doc;
  return p;
}

HubConfig with_printers(const std::vector<Flagged>& list) {
  HubConfig c;
  for (const auto& f : list) c.printers.push_back(printer(f));
  return c;
}

std::vector<Flagged> flags_of(const HubConfig& c) {
  std::vector<Flagged> out;
  for (const auto& p : c.printers)
    out.push_back({p.device_id, p.is_default, p.is_default_document});
  return out;
}

std::vector<std::string> printer_names(const std::vector<PrinterEntry>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name);
  return out;
}

struct UpsertPrinterCase {
  const char* name;
  std::vector<Flagged> before;
  Flagged upsert;
  std::vector<Flagged> after;
  friend void PrintTo(const UpsertPrinterCase& c, std::ostream* os) { *os << c.name; }
};

class UpsertPrinter : public ::testing::TestWithParam<UpsertPrinterCase> {};

TEST_P(UpsertPrinter, SettlesDefaultFlags) {
  const auto& tc = GetParam();
  HubConfig c = with_printers(tc.before);
  upsert_printer(c, printer(tc.upsert));
  EXPECT_EQ(flags_of(c), tc.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpsertPrinter,
    ::testing::Values(
        UpsertPrinterCase{"NewDefaultLosesToEarlierDefault",
                          {{"usb:A", true, false}, {"usb:B"}},
                          {"usb:C", true, false},
                          {{"usb:A", true, false}, {"usb:B"}, {"usb:C"}}},
        UpsertPrinterCase{"ReRegisteredDefaultWithoutFlagLeavesNone",
                          {{"usb:A", true, false}, {"usb:B"}},
                          {"usb:A"},
                          {{"usb:A"}, {"usb:B"}}},
        UpsertPrinterCase{"FirstOfTwoHandEditedDocumentDefaultsWins",
                          {{"usb:A", false, true}, {"usb:B", false, true}, {"usb:C"}},
                          {"usb:C"},
                          {{"usb:A", false, true}, {"usb:B"}, {"usb:C"}}},
        UpsertPrinterCase{"FirstDocumentDefaultWinsOverReRegisteredSecond",
                          {{"usb:A", false, true}, {"usb:B", false, true}},
                          {"usb:B", false, true},
                          {{"usb:A", false, true}, {"usb:B"}}},
        UpsertPrinterCase{"EarlierPrinterTakesFlagFromLaterOne",
                          {{"usb:A"}, {"usb:B", true, false}},
                          {"usb:A", true, false},
                          {{"usb:A", true, false}, {"usb:B"}}},
        UpsertPrinterCase{"FlagsSettleIndependently",
                          {{"usb:A", true, false}, {"usb:B", false, true}},
                          {"usb:C", true, true},
                          {{"usb:A", true, false}, {"usb:B", false, true}, {"usb:C"}}},
        UpsertPrinterCase{"OnePrinterMayHoldBothFlags",
                          {{"usb:A"}},
                          {"usb:B", true, true},
                          {{"usb:A"}, {"usb:B", true, true}}},
        UpsertPrinterCase{"IdsDifferingInCaseAreTwoPrinters",
                          {{"usb:ABC", true, false}},
                          {"usb:abc", true, true},
                          {{"usb:ABC", true, false}, {"usb:abc", false, true}}},
        // The flag is settled by id: a repeated id keeps it on each of its entries.
        UpsertPrinterCase{"RepeatedIdKeepsFlagOnEachEntry",
                          {{"usb:A", true, false}, {"usb:B"}, {"usb:A", true, false}},
                          {"usb:B"},
                          {{"usb:A", true, false}, {"usb:B"}, {"usb:A", true, false}}},
        UpsertPrinterCase{"IntoEmptyList", {}, {"usb:A", true, false}, {{"usb:A", true, false}}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(UpsertPrinterEntry, ReplacesWholeEntryInPlace) {
  HubConfig c = with_printers({{"usb:A"}, {"usb:B", true, true}, {"usb:C"}});
  PrinterEntry renewed = printer({"usb:B"}, "Renamed");
  renewed.kind = "document";
  renewed.model = "M2";
  c.printers[1].paper = manual_paper_size(4, 6);  // not in the new entry: must go

  upsert_printer(c, renewed);

  ASSERT_EQ(c.printers.size(), 3u);
  EXPECT_EQ(c.printers[0].device_id, "usb:A");
  EXPECT_EQ(c.printers[1], renewed);
  EXPECT_EQ(c.printers[2].device_id, "usb:C");
}

// A hand-edited file may repeat an id: the first entry is the one looked up and replaced.
TEST(UpsertPrinterEntry, RepeatedIdReplacesOnlyTheFirst) {
  HubConfig c;
  c.printers = {printer({"usb:A"}, "first"), printer({"usb:B"}), printer({"usb:A"}, "second")};
  upsert_printer(c, printer({"usb:A"}, "new"));
  EXPECT_EQ(printer_names(c.printers), (std::vector<std::string>{"new", "usb:B", "second"}));
  EXPECT_EQ(find_printer(std::as_const(c), "usb:A")->name, "new");
}

TEST(FindPrinter, ComparesWholeIdByteForByte) {
  const HubConfig c = with_printers({{"usb:Zebra"}, {"net:10.0.0.5:9100"}});
  EXPECT_EQ(find_printer(c, "usb:Zebra"), &c.printers[0]);
  EXPECT_EQ(find_printer(c, "net:10.0.0.5:9100"), &c.printers[1]);
  for (const char* miss : {"usb:zebra", "usb:Zebra ", " usb:Zebra", "usb:Zeb", ""}) {
    EXPECT_EQ(find_printer(c, miss), nullptr) << "'" << miss << "'";
  }
}

TEST(FindPrinter, WritableLookupChangesTheEntryInPlace) {
  HubConfig c = with_printers({{"usb:A"}, {"usb:B"}});
  PrinterEntry* p = find_printer(c, "usb:B");
  ASSERT_NE(p, nullptr);
  p->paper = manual_paper_size(2.25f, 1.25f);
  EXPECT_EQ(c.printers[1].paper, manual_paper_size(2.25f, 1.25f));
}

struct KindCase {
  const char* name;
  const char* device_id;
  const char* kind;
  bool result;
  std::vector<Flagged> after;
  std::vector<std::string> kinds_after;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

class SetPrinterKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(SetPrinterKind, ChangesKindAndFlagsOfThatPrinterOnly) {
  const auto& tc = GetParam();
  HubConfig c = with_printers({{"usb:A", true, true}, {"usb:B"}});
  c.printers[0].paper = manual_paper_size(4, 6);

  EXPECT_EQ(set_printer_kind(c, tc.device_id, tc.kind), tc.result);

  EXPECT_EQ(flags_of(c), tc.after);
  EXPECT_EQ(c.printers[0].kind, tc.kinds_after[0]);
  EXPECT_EQ(c.printers[1].kind, tc.kinds_after[1]);
  EXPECT_EQ(c.printers[0].paper, manual_paper_size(4, 6));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetPrinterKind,
    ::testing::Values(KindCase{"SameKindKeepsBothFlags",
                               "usb:A",
                               "label",
                               true,
                               {{"usb:A", true, true}, {"usb:B"}},
                               {"label", "label"}},
                      KindCase{"OtherKindClearsBothFlags",
                               "usb:A",
                               "document",
                               true,
                               {{"usb:A"}, {"usb:B"}},
                               {"document", "label"}},
                      // Only exact equality counts as the same kind; the text is not checked.
                      KindCase{"KindDifferingInCaseIsAnotherKind",
                               "usb:A",
                               "Label",
                               true,
                               {{"usb:A"}, {"usb:B"}},
                               {"Label", "label"}},
                      KindCase{"UnknownIdChangesNothing",
                               "usb:a",
                               "document",
                               false,
                               {{"usb:A", true, true}, {"usb:B"}},
                               {"label", "label"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(RemovePrinter, RemovesEveryEntryWithThatIdAndKeepsOrder) {
  HubConfig c;
  c.printers = {printer({"usb:A", true, false}), printer({"usb:B"}), printer({"usb:A"}),
                printer({"usb:a"}), printer({"usb:C"})};
  EXPECT_TRUE(remove_printer(c, "usb:A"));
  // The removed default is not handed to another printer.
  EXPECT_EQ(flags_of(c), (std::vector<Flagged>{{"usb:B"}, {"usb:a"}, {"usb:C"}}));
}

TEST(RemovePrinter, UnknownIdReturnsFalseAndChangesNothing) {
  HubConfig c = with_printers({{"usb:A", true, false}, {"usb:B"}});
  const HubConfig before = c;
  EXPECT_FALSE(remove_printer(c, "usb:b"));
  EXPECT_EQ(c, before);
}

struct PruneCase {
  const char* name;
  std::vector<std::string> keep;
  std::vector<std::string> removed_names;
  std::vector<Flagged> left;  // no default flag moves to a printer that stays
  friend void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }
};

class PruneUnselectedPrinters : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneUnselectedPrinters, RemovesWhatIsNotKept) {
  const auto& tc = GetParam();
  // usb:A is repeated (hand-edited file): removed as one id, reported by its first entry.
  HubConfig c;
  c.printers = {printer({"usb:A", true, false}, "A1"), printer({"usb:B"}, "B"),
                printer({"usb:C", false, true}, "C"), printer({"usb:A"}, "A2")};

  const auto removed = prune_unselected_printers(c, tc.keep);

  EXPECT_EQ(printer_names(removed), tc.removed_names);
  EXPECT_EQ(flags_of(c), tc.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PruneUnselectedPrinters,
    ::testing::Values(
        PruneCase{"EmptyKeepListRemovesAll", {}, {"A1", "B", "C"}, {}},
        PruneCase{"EveryIdKeptRemovesNone",
                  {"usb:C", "usb:A", "usb:B"},
                  {},
                  {{"usb:A", true, false}, {"usb:B"}, {"usb:C", false, true}, {"usb:A"}}},
        PruneCase{"KeepOneInTheMiddle", {"usb:B"}, {"A1", "C"}, {{"usb:B"}}},
        PruneCase{"RepeatedIdRemovedTogether",
                  {"usb:B", "usb:C"},
                  {"A1"},
                  {{"usb:B"}, {"usb:C", false, true}}},
        PruneCase{"KeptIdsAreComparedExactly", {"usb:b", "usb:C ", "usb:X"}, {"A1", "B", "C"}, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Scales.

struct Scale {
  std::string id;
  bool is_default = false;
  friend bool operator==(const Scale&, const Scale&) = default;
  friend void PrintTo(const Scale& s, std::ostream* os) {
    *os << s.id << (s.is_default ? "+default" : "");
  }
};

ScaleEntry scale(const Scale& s, std::string name = "") {
  ScaleEntry e;
  e.device_id = s.id;
  e.name = name.empty() ? s.id : name;
  e.port = "/dev/ttyUSB0";
  e.protocol = "toledo_continuous";
  e.is_default = s.is_default;
  return e;
}

HubConfig with_scales(const std::vector<Scale>& list) {
  HubConfig c;
  for (const auto& s : list) c.scales.push_back(scale(s));
  return c;
}

std::vector<Scale> scales_of(const HubConfig& c) {
  std::vector<Scale> out;
  for (const auto& s : c.scales) out.push_back({s.device_id, s.is_default});
  return out;
}

struct UpsertScaleCase {
  const char* name;
  std::vector<Scale> before;
  Scale upsert;
  std::vector<Scale> after;
  friend void PrintTo(const UpsertScaleCase& c, std::ostream* os) { *os << c.name; }
};

class UpsertScale : public ::testing::TestWithParam<UpsertScaleCase> {};

TEST_P(UpsertScale, NewDefaultAlwaysWins) {
  const auto& tc = GetParam();
  HubConfig c = with_scales(tc.before);
  upsert_scale(c, scale(tc.upsert));
  EXPECT_EQ(scales_of(c), tc.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpsertScale,
                         ::testing::Values(UpsertScaleCase{"OffLeavesOtherFlags",
                                                           {{"s1", true}, {"s2"}},
                                                           {"s3"},
                                                           {{"s1", true}, {"s2"}, {"s3"}}},
                                           UpsertScaleCase{"OffLeavesHandEditedDefaultsAsTheyWere",
                                                           {{"s1", true}, {"s2", true}},
                                                           {"s3"},
                                                           {{"s1", true}, {"s2", true}, {"s3"}}},
                                           UpsertScaleCase{"OnMakesTheOnlyDefault",
                                                           {{"s1", true}, {"s2", true}},
                                                           {"s3", true},
                                                           {{"s1"}, {"s2"}, {"s3", true}}},
                                           UpsertScaleCase{"ReplacedScaleKeepsItsPlace",
                                                           {{"s1", true}, {"s2"}, {"s3"}},
                                                           {"s2", true},
                                                           {{"s1"}, {"s2", true}, {"s3"}}},
                                           UpsertScaleCase{
                                               "ReRegisteredDefaultWithoutFlagLeavesNone",
                                               {{"s1", true}, {"s2"}},
                                               {"s1"},
                                               {{"s1"}, {"s2"}}},
                                           UpsertScaleCase{"IdsDifferingInCaseAreTwoScales",
                                                           {{"hid:0EB8", true}},
                                                           {"hid:0eb8", true},
                                                           {{"hid:0EB8"}, {"hid:0eb8", true}}}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(UpsertScaleEntry, RepeatedIdReplacesOnlyTheFirst) {
  HubConfig c;
  c.scales = {scale({"s1"}, "first"), scale({"s1"}, "second")};
  ScaleEntry renewed = scale({"s1"}, "new");
  renewed.baud = 4800;
  upsert_scale(c, renewed);
  ASSERT_EQ(c.scales.size(), 2u);
  EXPECT_EQ(c.scales[0], renewed);
  EXPECT_EQ(c.scales[1].name, "second");
}

struct DefaultScaleCase {
  const char* name;
  std::vector<Scale> before;
  const char* device_id;
  bool result;
  std::vector<Scale> after;
  friend void PrintTo(const DefaultScaleCase& c, std::ostream* os) { *os << c.name; }
};

class SetDefaultScale : public ::testing::TestWithParam<DefaultScaleCase> {};

TEST_P(SetDefaultScale, FlagsExactlyThatId) {
  const auto& tc = GetParam();
  HubConfig c = with_scales(tc.before);
  EXPECT_EQ(set_default_scale(c, tc.device_id), tc.result);
  EXPECT_EQ(scales_of(c), tc.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetDefaultScale,
                         ::testing::Values(DefaultScaleCase{"MovesTheDefault",
                                                            {{"s1", true}, {"s2"}, {"s3"}},
                                                            "s3",
                                                            true,
                                                            {{"s1"}, {"s2"}, {"s3", true}}},
                                           DefaultScaleCase{"UnknownIdKeepsTheCurrentDefault",
                                                            {{"s1", true}, {"s2"}},
                                                            "s9",
                                                            false,
                                                            {{"s1", true}, {"s2"}}},
                                           DefaultScaleCase{"IdDifferingInCaseIsUnknown",
                                                            {{"s1"}, {"S2", true}},
                                                            "s2",
                                                            false,
                                                            {{"s1"}, {"S2", true}}},
                                           DefaultScaleCase{"SettlesHandEditedDefaults",
                                                            {{"s1", true}, {"s2", true}, {"s3"}},
                                                            "s2",
                                                            true,
                                                            {{"s1"}, {"s2", true}, {"s3"}}},
                                           DefaultScaleCase{
                                               "EmptyListIsUnknown", {}, "s1", false, {}}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(RemoveScale, RemovesEveryEntryWithThatIdAndKeepsOrder) {
  HubConfig c = with_scales({{"s1"}, {"s2", true}, {"S2"}, {"s2"}, {"s3"}});
  EXPECT_TRUE(remove_scale(c, "s2"));
  EXPECT_EQ(scales_of(c), (std::vector<Scale>{{"s1"}, {"S2"}, {"s3"}}));
}

TEST(RemoveScale, UnknownIdReturnsFalseAndChangesNothing) {
  HubConfig c = with_scales({{"s1", true}, {"s2"}});
  const HubConfig before = c;
  EXPECT_FALSE(remove_scale(c, "s2 "));
  EXPECT_EQ(c, before);
}

// Camera credentials: the same behaviour on each list, and each operation on its own list only.

struct CredentialList {
  const char* name;
  std::vector<RtspSecretEntry> HubConfig::*own;
  std::vector<RtspSecretEntry> HubConfig::*other;
  const RtspSecretEntry* (*find)(const HubConfig&, std::string_view);
  bool (*has)(const HubConfig&, std::string_view);
  void (*set)(HubConfig&, std::string_view, std::string, Secret);
  bool (*clear)(HubConfig&, std::string_view);
  friend void PrintTo(const CredentialList& c, std::ostream* os) { *os << c.name; }
};

class Credentials : public ::testing::TestWithParam<CredentialList> {
 protected:
  std::vector<RtspSecretEntry>& own() { return config_.*GetParam().own; }
  std::vector<RtspSecretEntry>& other() { return config_.*GetParam().other; }
  const RtspSecretEntry* find(std::string_view id) { return GetParam().find(config_, id); }
  bool has(std::string_view id) { return GetParam().has(config_, id); }
  void set(std::string_view id, std::string user, std::string pass) {
    GetParam().set(config_, id, std::move(user), Secret(std::move(pass)));
  }
  bool clear(std::string_view id) { return GetParam().clear(config_, id); }

  HubConfig config_;
};

TEST_P(Credentials, SetAppendsAndFindsOnItsOwnList) {
  other().push_back({"cam-1", "someone", Secret("elsewhere")});
  set("cam-1", "admin", "pw1");
  set("cam-2", "viewer", "pw2");

  EXPECT_EQ(own(), (std::vector<RtspSecretEntry>{{"cam-1", "admin", Secret("pw1")},
                                                 {"cam-2", "viewer", Secret("pw2")}}));
  EXPECT_EQ(other(), (std::vector<RtspSecretEntry>{{"cam-1", "someone", Secret("elsewhere")}}));
  ASSERT_NE(find("cam-1"), nullptr);
  EXPECT_EQ(find("cam-1")->password.reveal(), "pw1");
  EXPECT_TRUE(has("cam-2"));
}

TEST_P(Credentials, SetReplacesInPlaceWithoutGrowing) {
  own() = {{"cam-1", "a", Secret("1")},
           {"cam-2", "b", Secret::unopened("sealed-under-a-lost-key")},
           {"cam-3", "c", Secret("3")}};
  set("cam-2", "new-user", "new-pass");
  EXPECT_EQ(own(), (std::vector<RtspSecretEntry>{{"cam-1", "a", Secret("1")},
                                                 {"cam-2", "new-user", Secret("new-pass")},
                                                 {"cam-3", "c", Secret("3")}}));
}

TEST_P(Credentials, ValuesAreStoredUnchecked) {
  set(" Cam 1 ", "", "");
  EXPECT_EQ(own(), (std::vector<RtspSecretEntry>{{" Cam 1 ", "", Secret("")}}));
  EXPECT_FALSE(has("Cam 1"));
  EXPECT_FALSE(has("cam 1"));
  EXPECT_TRUE(has(" Cam 1 "));
}

TEST_P(Credentials, RepeatedCameraIdFirstIsFoundAndReplacedAllAreCleared) {
  own() = {
      {"cam", "first", Secret("1")}, {"other", "o", Secret("o")}, {"cam", "second", Secret("2")}};
  EXPECT_EQ(find("cam")->username, "first");
  set("cam", "new", "n");
  EXPECT_EQ(own()[0].username, "new");
  EXPECT_EQ(own()[2].username, "second");

  EXPECT_TRUE(clear("cam"));
  EXPECT_EQ(own(), (std::vector<RtspSecretEntry>{{"other", "o", Secret("o")}}));
  EXPECT_EQ(find("cam"), nullptr);
}

TEST_P(Credentials, ClearWithoutEntryReturnsFalse) {
  own() = {{"cam-1", "a", Secret("1")}};
  other() = {{"cam-2", "b", Secret("2")}};
  const HubConfig before = config_;
  EXPECT_FALSE(clear("cam-2"));  // only the other list holds it
  EXPECT_FALSE(clear("CAM-1"));
  EXPECT_EQ(config_, before);
  EXPECT_EQ(find("cam-2"), nullptr);
  EXPECT_FALSE(has("cam-2"));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Credentials,
    ::testing::Values(CredentialList{"Cratescope", &HubConfig::cratescope_rtsp_secrets,
                                     &HubConfig::vision_rtsp_secrets, &find_cratescope_rtsp_secret,
                                     &has_cratescope_rtsp_secret, &set_cratescope_rtsp_secret,
                                     &clear_cratescope_rtsp_secret},
                      CredentialList{"Vision", &HubConfig::vision_rtsp_secrets,
                                     &HubConfig::cratescope_rtsp_secrets, &find_vision_rtsp_secret,
                                     &has_vision_rtsp_secret, &set_vision_rtsp_secret,
                                     &clear_vision_rtsp_secret}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Paper sizes.

TEST(ManualPaperSize, KeepsValuesUncheckedAndMarksSourceManual) {
  EXPECT_EQ(manual_paper_size(4, 6), (PaperSize{4, 6, "manual"}));
  EXPECT_EQ(manual_paper_size(0, 100), (PaperSize{0, 100, "manual"}));
}

struct InchesCase {
  float value;
  const char* text;
  friend void PrintTo(const InchesCase& c, std::ostream* os) {
    *os << c.value << " gives " << c.text;
  }
};

class FormatInches : public ::testing::TestWithParam<InchesCase> {};

TEST_P(FormatInches, WritesPeoplesForm) {
  EXPECT_EQ(format_inches(GetParam().value), GetParam().text) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatInches,
    ::testing::Values(InchesCase{4, "4"}, InchesCase{3.9996f, "4"}, InchesCase{4.0004f, "4"},
                      InchesCase{3.999f, "4"}, InchesCase{8.5f, "8.5"}, InchesCase{2.25f, "2.25"},
                      InchesCase{1.1f, "1.1"}, InchesCase{2.36f, "2.36"}, InchesCase{2.004f, "2"},
                      InchesCase{0.5f, "0.5"}, InchesCase{0, "0"},
                      // Zeros before the point are not trailing zeros.
                      InchesCase{10, "10"}, InchesCase{9.999f, "10"}, InchesCase{99.996f, "100"},
                      InchesCase{20.5f, "20.5"}, InchesCase{48, "48"},
                      // Unchecked values still print: no sign on zero, no integer overflow.
                      InchesCase{-0.0f, "0"}, InchesCase{-0.0004f, "0"}, InchesCase{-2.5f, "-2.5"},
                      InchesCase{1e30f, "1000000015047466219876688855040"},
                      InchesCase{-1e20f, "-100000002004087734272"},
                      InchesCase{std::numeric_limits<float>::infinity(), "inf"}));

struct LabelCase {
  PaperSize paper;
  const char* text;
  friend void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.text; }
};

class PaperSizeLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PaperSizeLabel, JoinsWidthAndHeight) {
  EXPECT_EQ(paper_size_label(GetParam().paper), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, PaperSizeLabel,
                         ::testing::Values(LabelCase{manual_paper_size(4, 6), "4x6"},
                                           LabelCase{manual_paper_size(3.9996f, 6), "4x6"},
                                           LabelCase{manual_paper_size(4.0004f, 6), "4x6"},
                                           LabelCase{manual_paper_size(8.5f, 11), "8.5x11"},
                                           LabelCase{manual_paper_size(2.25f, 1.25f), "2.25x1.25"},
                                           LabelCase{PaperSize{6, 4, "auto"}, "6x4"}));

}  // namespace
}  // namespace hub::base
