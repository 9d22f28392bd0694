// "device.register": a paired client adds a printer by its device id, or replaces the one it
// names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/config_edit.hpp"
#include "core/base/config_file.hpp"
#include "core/print/test/print_fixture.hpp"

namespace hub::print::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DeviceRegister : public PrintFixture {
 protected:
  ws::Response register_printer(const json& params) {
    return call_action("device.register", params);
  }
};

TEST_F(DeviceRegister, ConnectionAndAddressComeFromTheDeviceId) {
  struct Case {
    std::string device_id;
    std::string connection;
    std::string address;
  };
  const Case cases[] = {
      {"usb:0A5F:0166:S1", "usb", "0A5F:0166:S1"},
      {"usb:", "usb", ""},
      {"net:192.168.1.9:9100", "network", "192.168.1.9:9100"},
      {"spooler:Office Laser", "spooler", "Office Laser"},
      {"spooler: 前台 ", "spooler", " 前台 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::serialize_response(register_printer({{"device_id", c.device_id}, {"name", "P"}})),
              R"({"id":"r1","ok":true,"data":{"ok":true}})")
        << c.device_id;
    const auto cfg = config_.read_blocking();
    const base::PrinterEntry* p = base::find_printer(*cfg, c.device_id);
    ASSERT_NE(p, nullptr) << c.device_id;
    EXPECT_EQ(p->connection, c.connection) << c.device_id;
    EXPECT_EQ(p->address, c.address) << c.device_id;
  }
  auto saved = base::load_hub_config();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->printers, printers());
}

TEST_F(DeviceRegister, RefusedRequestsChangeNothing) {
  struct Case {
    json params;
    std::string message;
  };
  const std::string required = "device_id 和 name 必填";
  const std::string format = "device_id 格式须为 usb:…、net:ip:port 或 spooler:打印机名";
  const Case cases[] = {
      {nullptr, required},
      {{{"name", "P"}}, required},
      {{{"device_id", "usb:1"}}, required},
      {{{"device_id", "usb:1"}, {"name", ""}}, required},
      {{{"device_id", ""}, {"name", "P"}}, required},
      {{{"device_id", "usb:1"}, {"name", 3}}, required},
      {{{"device_id", "USB:1"}, {"name", "P"}}, format},
      {{{"device_id", " usb:1"}, {"name", "P"}}, format},
      {{{"device_id", "lpt:1"}, {"name", "P"}}, format},
      {{{"device_id", "net"}, {"name", "P"}}, format},
      {{{"device_id", "spooler"}, {"name", "P"}}, format},
  };
  for (const Case& c : cases) {
    const ws::Response r = register_printer(c.params);
    EXPECT_EQ(error_code_of(r), "BAD_REQUEST") << c.params;
    EXPECT_EQ(message_of(r), c.message) << c.params;
  }
  EXPECT_TRUE(printers().empty());
}

TEST_F(DeviceRegister, KindIsTakenAsSentOrGuessedFromTheName) {
  struct Case {
    json kind;  // null: not sent
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {nullptr, "Zebra ZD421", "label"},
      {nullptr, "HP LaserJet", "document"},
      {"document", "Zebra ZD421", "document"},
      {"anything", "HP", "anything"},
      {"", "HP", ""},
      {7, "Thermal 1", "label"},
  };
  int n = 0;
  for (const Case& c : cases) {
    json params = {{"device_id", "usb:" + std::to_string(n++)}, {"name", c.name}};
    if (!c.kind.is_null()) params["kind"] = c.kind;
    ASSERT_TRUE(register_printer(params).ok) << c.kind;
    EXPECT_EQ(printers().back().kind, c.stored) << c.kind << " " << c.name;
  }
}

TEST_F(DeviceRegister, ReplacingKeepsPaperAndDocumentDefaultAndDropsTheModel) {
  auto first = printer_entry("net:10.0.0.5:9100", "Old", "network", "10.0.0.5:9100", "label");
  first.model = "ZD421";
  first.paper = base::manual_paper_size(4, 6);
  first.is_default_document = true;
  first.is_default = true;
  set_printers({first, printer_entry("usb:2", "Other", "usb", "2")});
  ASSERT_TRUE(register_printer({{"device_id", "net:10.0.0.5:9100"},
                                {"name", "New"},
                                {"kind", "document"},
                                {"is_default", "yes"}})
                  .ok);
  const auto list = printers();
  ASSERT_EQ(list.size(), 2u);
  base::PrinterEntry expected = first;
  expected.name = "New";
  expected.kind = "document";
  expected.model.reset();
  expected.is_default = false;  // only a boolean true sets it
  EXPECT_EQ(list[0], expected);
  EXPECT_EQ(list[1].device_id, "usb:2");
}

TEST_F(DeviceRegister, NewDefaultYieldsToAnEarlierDefault) {
  auto current = printer_entry("usb:1", "A", "usb", "1");
  current.is_default = true;
  set_printers({current});
  ASSERT_TRUE(register_printer({{"device_id", "usb:2"}, {"name", "B"}, {"is_default", true}}).ok);
  const auto list = printers();
  EXPECT_TRUE(list[0].is_default);
  EXPECT_FALSE(list[1].is_default);
}

TEST_F(DeviceRegister, FailedSaveIsInternalAndKeepsTheEntry) {
  fs::remove(base::config_file_path());
  fs::create_directories(base::config_file_path() / "inside");
  const ws::Response r = register_printer({{"device_id", "usb:1"}, {"name", "P"}});
  EXPECT_EQ(error_code_of(r), "INTERNAL");
  EXPECT_THAT(message_of(r), ::testing::StartsWith("保存失败: 写入配置失败: "));
  ASSERT_EQ(printers().size(), 1u);
}

}  // namespace
}  // namespace hub::print::test
