#include "core/print/print_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/print/printer_records.hpp"
#include "core/print/test/print_fixture.hpp"
#include "testing/fake_printer.hpp"
#include "testing/log_capture.hpp"

namespace hub::print::test {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakePrinter;
using nlohmann::json;

// Device id and state of each listed printer, in reply order.
std::vector<std::pair<std::string, std::string>> listed_states(const ws::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const json& item : r.data->at("printers")) {
    out.emplace_back(item.at("device_id").get<std::string>(), item.at("state").get<std::string>());
  }
  return out;
}

TEST_F(PrintFixture, ActionsAreForPairedClientsOnly) {
  const std::vector<std::string> expected = {
      "device.register",  "printer.list",   "printer.print",      "printer.print_document",
      "printer.discover", "printer.status", "printer.set_default"};
  std::vector<std::string> names;
  for (const auto& route : dispatcher().table().routes()) names.push_back(route.name);
  EXPECT_EQ(names, expected);
  set_printers({printer_entry("p", "P", "usb", "S1")});
  const nlohmann::json params = {{"device_id", "usb:9"}, {"name", "N"}, {"data", "^XA^XZ"}};
  for (const std::string& action : expected) {
    nlohmann::json r = {{"id", "r1"}, {"action", action}, {"token", "not-the-token"}};
    r["params"] = params;
    const ws::Response reply = call(r.dump());
    EXPECT_EQ(error_code_of(reply), "INVALID_TOKEN") << action;
  }
  EXPECT_EQ(printers().size(), 1u);
  EXPECT_TRUE(bus_->writes().empty());
}

// A printer for each of the seven states: five network printers answering "~HS", one whose
// port refuses, one print queue; and a USB printer that answers and one that is unplugged.
class SevenStates : public PrintFixture {
 protected:
  SevenStates() {
    set_printers({
        printer_entry("net-ready", "R", "network", ready_.address()),
        printer_entry("net-paper", "P", "network", paper_.address()),
        printer_entry("net-ribbon", "B", "network", ribbon_.address()),
        printer_entry("net-head", "H", "network", head_.address()),
        printer_entry("net-paused", "U", "network", paused_.address()),
        printer_entry("net-refused", "F", "network", refused_.address()),
        printer_entry("queue", "Q", "spooler", "Office"),
        printer_entry("usb-ready", "Z", "usb", "S1"),
        printer_entry("usb-gone", "G", "usb", "S9"),
    });
    bus_->script_in(platform::usb::FakeTransfer::complete(host_status_reply(0, 0, 0, 0)));
  }

  const std::vector<std::pair<std::string, std::string>> expected_ = {
      {"net-ready", "ready"},    {"net-paper", "out_of_paper"}, {"net-ribbon", "ribbon_out"},
      {"net-head", "head_open"}, {"net-paused", "paused"},      {"net-refused", "offline"},
      {"queue", "unknown"},      {"usb-ready", "ready"},        {"usb-gone", "offline"},
  };

  static FakePrinter answering(std::string reply) {
    return FakePrinter(FakePrinter::Script::host_status(std::move(reply)));
  }
  FakePrinter ready_ = answering(host_status_reply(false, false, false, false));
  FakePrinter paper_ = answering(host_status_reply(true, false, false, false));
  FakePrinter ribbon_ = answering(host_status_reply(false, false, false, true));
  FakePrinter head_ = answering(host_status_reply(false, false, true, false));
  FakePrinter paused_ = answering(host_status_reply(false, true, false, false));
  hub::testing::RefusedPort refused_;
};

TEST_F(SevenStates, ListReportsEveryPrinterWithItsStateInConfigurationOrder) {
  const ws::Response r = call_action("printer.list");
  ASSERT_TRUE(r.ok) << ws::serialize_response(r);
  ASSERT_EQ(r.data->size(), 1u);
  EXPECT_EQ(listed_states(r), expected_);
  // Each item is the printer's own record with its state.
  const auto printers = config_.read_blocking()->printers;
  EXPECT_EQ(r.data->at("printers").at(1), printer_list_item_json({printers[1], "out_of_paper"}));
}

TEST_F(SevenStates, StatusOfEachPrinter) {
  for (const auto& [device_id, state] : expected_) {
    const ws::Response r = call_action("printer.status", {{"device_id", device_id}});
    ASSERT_TRUE(r.ok) << device_id << " " << ws::serialize_response(r);
    EXPECT_EQ(*r.data, json({{"state", state}})) << device_id;
  }
}

TEST_F(PrintFixture, ListOfNoPrintersIsEmpty) {
  EXPECT_EQ(ws::serialize_response(call_action("printer.list")),
            R"({"id":"r1","ok":true,"data":{"printers":[]}})");
}

TEST_F(PrintFixture, ListWaitsTwoSecondsForAHangingPrinterAndStopsItsQuery) {
  FakePrinter ready(
      FakePrinter::Script::host_status(host_status_reply(false, false, false, false)));
  FakePrinter silent(FakePrinter::Script::host_status(std::nullopt));
  FakePrinter paused(
      FakePrinter::Script::host_status(host_status_reply(false, true, false, false)));
  set_printers({printer_entry("a", "A", "network", ready.address()),
                printer_entry("hang", "H", "network", silent.address()),
                printer_entry("c", "C", "network", paused.address())});
  const std::size_t sleeps = deadlines_.sleeps_started();
  auto reply = start_action("printer.list");
  // The two that answer are done; the silent one waits for its answer, on its 2 s probe limit.
  ready.wait_client_ends(1);
  paused.wait_client_ends(1);
  silent.wait_received(5);
  // A probe sets its limit beside its query, so an answer can be in before the limit is set:
  // with all three limits set, the one left waiting is the silent printer's.
  deadlines_.wait_for_sleeps_started(sleeps + 3);
  pass_deadline(2s);
  const ws::Response r = reply_of(reply);
  ASSERT_TRUE(r.ok) << ws::serialize_response(r);
  EXPECT_EQ(listed_states(r), (std::vector<std::pair<std::string, std::string>>{
                                  {"a", "ready"}, {"hang", "unknown"}, {"c", "paused"}}));
  // The given-up query does not keep the connection open until its own 5 s read limit.
  silent.wait_client_ends(1);
}

TEST_F(PrintFixture, StatusHasNoTimeLimitOfItsOwn) {
  PrintTaskEnv env = task_env();
  env.transport_clock = &deadlines_;
  env.limits = {};  // the query's own: 3 s to connect, 5 s for the answer
  use_task_env(env);
  FakePrinter silent(FakePrinter::Script::host_status(std::nullopt));
  set_printers({printer_entry("hang", "H", "network", silent.address())});
  auto reply = start_action("printer.status", {{"device_id", "hang"}});
  silent.wait_received(5);
  // Only the answer's 5 s limit is waiting, and nothing ends the query before it.
  pass_deadline(5s);
  EXPECT_EQ(*reply_of(reply).data, json({{"state", "unknown"}}));
}

TEST_F(PrintFixture, StatusOfAUsbPrinterWithoutBulkInIsUnknown) {
  namespace usb = platform::usb;
  bus_->add_device(
      {{0x0A5F, 0x0166, "S2", "ZD421", 0, {}, std::nullopt},
       {usb::config_descriptor({{0, 0, {usb::endpoint_descriptor(0x01, usb::kBulk)}}})},
       {},
       {}});
  set_printers({printer_entry("u", "U", "usb", "S2")});
  EXPECT_EQ(*call_action("printer.status", {{"device_id", "u"}}).data,
            json({{"state", "unknown"}}));
}

TEST_F(PrintFixture, StatusOfAnUnknownPrinterIsDeviceNotFound) {
  set_printers({printer_entry("p", "P", "spooler", "Q")});
  struct Case {
    json params;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "未找到打印机: "},
      {{{"device_id", 5}}, "未找到打印机: "},
      {{{"device_id", "P"}}, "未找到打印机: P"},
      {{{"device_id", " p"}}, "未找到打印机:  p"},
  };
  for (const Case& c : cases) {
    const ws::Response r = call_action("printer.status", c.params);
    EXPECT_EQ(error_code_of(r), "DEVICE_NOT_FOUND") << c.params;
    EXPECT_EQ(message_of(r), c.message) << c.params;
  }
}

// ---------------------------------------------------------------- printer.set_default

class SetDefault : public PrintFixture {
 protected:
  void SetUp() override {
    PrintFixture::SetUp();
    auto label = [](std::string id, bool is_default, bool is_default_document) {
      auto p = printer_entry(std::move(id), "L", "usb", "S1");
      p.is_default = is_default;
      p.is_default_document = is_default_document;
      return p;
    };
    auto document = [&](std::string id, bool is_default, bool is_default_document) {
      auto p = label(std::move(id), is_default, is_default_document);
      p.kind = "document";
      return p;
    };
    set_printers({label("l1", true, true), label("l2", false, false), document("d1", true, true),
                  document("d2", false, false)});
  }

  // is_default and is_default_document of each printer, in list order.
  std::vector<std::pair<bool, bool>> flags() {
    std::vector<std::pair<bool, bool>> out;
    for (const auto& p : config_.read_blocking()->printers) {
      out.emplace_back(p.is_default, p.is_default_document);
    }
    return out;
  }
};

TEST_F(SetDefault, LabelPrinterBecomesTheOnlyLabelDefault) {
  hub::testing::LogCapture log("ws");
  EXPECT_EQ(ws::serialize_response(call_action("printer.set_default", {{"device_id", "l2"}})),
            R"({"id":"r1","ok":true,"data":{"kind":"label","ok":true}})");
  // The document flag of the label printers and both flags of the document printers stay.
  EXPECT_EQ(flags(), (std::vector<std::pair<bool, bool>>{
                         {false, true}, {true, false}, {true, true}, {false, false}}));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("info 已设本 Hub 默认打印机（label）：l2\n"));
  auto saved = base::load_hub_config();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->printers, config_.read_blocking()->printers);
}

TEST_F(SetDefault, DocumentPrinterBecomesTheOnlyDocumentDefault) {
  const ws::Response r = call_action("printer.set_default", {{"device_id", "d2"}});
  EXPECT_EQ(*r.data, json({{"kind", "document"}, {"ok", true}}));
  EXPECT_EQ(flags(), (std::vector<std::pair<bool, bool>>{
                         {true, true}, {false, false}, {true, false}, {false, true}}));
}

TEST_F(SetDefault, PrintersOfAnotherKindKeepTheirFlags) {
  config_.write_blocking()->printers[1].kind = "thermal";
  const ws::Response r = call_action("printer.set_default", {{"device_id", "l2"}});
  EXPECT_EQ(*r.data, json({{"kind", "thermal"}, {"ok", true}}));
  EXPECT_EQ(flags(), (std::vector<std::pair<bool, bool>>{
                         {true, true}, {true, false}, {true, true}, {false, false}}));
}

TEST_F(SetDefault, RefusedRequestsChangeNothing) {
  struct Case {
    json params;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "BAD_REQUEST", "device_id 必填"},
      {{{"device_id", ""}}, "BAD_REQUEST", "device_id 必填"},
      {{{"device_id", true}}, "BAD_REQUEST", "device_id 必填"},
      {{{"device_id", "L2"}}, "DEVICE_NOT_FOUND", "未找到打印机: L2"},
  };
  const auto before = flags();
  for (const Case& c : cases) {
    const ws::Response r = call_action("printer.set_default", c.params);
    EXPECT_EQ(error_code_of(r), c.code) << c.params;
    EXPECT_EQ(message_of(r), c.message) << c.params;
  }
  EXPECT_EQ(flags(), before);
  auto saved = base::load_hub_config();  // as pairing left it, without printers
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->printers.empty());
}

TEST_F(SetDefault, FailedSaveIsInternalAndKeepsTheNewDefault) {
  fs::remove(base::config_file_path());
  fs::create_directories(base::config_file_path() / "inside");  // a directory where the file goes
  hub::testing::LogCapture log("ws");
  const ws::Response r = call_action("printer.set_default", {{"device_id", "l2"}});
  EXPECT_EQ(error_code_of(r), "INTERNAL");
  EXPECT_THAT(message_of(r), ::testing::StartsWith("保存失败: 写入配置失败: "));
  EXPECT_EQ(flags()[1], std::make_pair(true, false));
  EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("已设本 Hub 默认打印机")));
}

}  // namespace
}  // namespace hub::print::test

namespace hub::print::test {
namespace {

// Names and device ids come from applications: every log line that carries them stays short,
// whichever way the request ends.
TEST_F(PrintFixture, LogLinesBoundTheNamesAndIdsApplicationsSent) {
  const std::string long_name(50000, 'N');
  const std::string long_id = "net:" + std::string(50000, '9');
  FakePrinter sink;
  auto printer = printer_entry(long_id, long_name, "network", sink.address());
  set_printers({printer});
  struct Case {
    const char* action;
    nlohmann::json params;
  };
  const Case cases[] = {
      {"printer.print", {{"device_id", long_id}, {"data", "^XA^XZ"}}},
      {"printer.set_default", {{"device_id", long_id}}},
      {"printer.print", {{"device_id", "net:missing" + std::string(50000, 'x')}, {"data", "^XA"}}},
  };
  for (const Case& c : cases) {
    hub::testing::LogCapture log({"ws", "print", "diag"});
    const ws::Response r = call_action(c.action, c.params);
    if (r.ok && std::string(c.action) == "printer.print") (void)next_event();
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << c.action;
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), 1000u) << c.action << ": " << line.substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace hub::print::test

namespace hub::print::test {
namespace {

// Texts an application sends are stored in config.toml or named in hub.log: past their bound
// the request is refused before anything changes.
TEST_F(PrintFixture, OverlongTextsAreRefusedAndNothingIsStored) {
  set_printers({printer_entry("usb:1", "P", "usb", "S1")});
  const std::string id_513 = "net:" + std::string(509, '9');
  struct Case {
    const char* action;
    nlohmann::json params;
    const char* message;
  };
  const Case cases[] = {
      {"device.register",
       {{"device_id", "net:10.0.0.9:9100"}, {"name", std::string(257, 'N')}},
       "name 过长：最多 256 个字符"},
      {"device.register",
       {{"device_id", "net:10.0.0.9:9100"}, {"name", "N"}, {"kind", std::string(257, 'k')}},
       "kind 过长：最多 256 个字符"},
      {"device.register",
       {{"device_id", id_513}, {"name", "N"}},
       "device_id 过长：最多 512 个字符"},
      {"printer.set_default", {{"device_id", id_513}}, "device_id 过长：最多 512 个字符"},
      {"printer.status", {{"device_id", id_513}}, "device_id 过长：最多 512 个字符"},
      {"printer.print",
       {{"device_id", id_513}, {"data", "^XA^XZ"}},
       "device_id 过长：最多 512 个字符"},
      {"printer.print_document",
       {{"device_id", "usb:1"}, {"data_base64", "JVBERi0="}, {"file_name", std::string(300, 'f')}},
       "file_name 过长：最多 256 个字符"},
  };
  for (const Case& c : cases) {
    const ws::Response r = call_action(c.action, c.params);
    EXPECT_EQ(error_code_of(r), "BAD_REQUEST") << c.action;
    EXPECT_EQ(message_of(r), c.message) << c.action;
  }
  ASSERT_EQ(printers().size(), 1u);
  EXPECT_FALSE(printers()[0].is_default);
  EXPECT_TRUE(bus_->writes().empty());

  // At the bound itself a name of Chinese characters (three bytes each) is taken.
  std::string name;
  for (int i = 0; i < 256; ++i) name += "标";
  const ws::Response r =
      call_action("device.register", {{"device_id", "net:10.0.0.9:9100"}, {"name", name}});
  EXPECT_TRUE(r.ok) << ws::serialize_response(r);
  EXPECT_EQ(printers().size(), 2u);
}

}  // namespace
}  // namespace hub::print::test
