#include "core/print/usb_printer.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/base/log.hpp"
#include "core/print/print_texts.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "testing/usb_fake.hpp"

namespace hub::print {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace usb = platform::usb;
using usb::endpoint_descriptor;
using usb::kBulk;
using usb::kInterrupt;

usb::Bytes one_interface_config() {
  return usb::config_descriptor(
      {{0, 0, {endpoint_descriptor(0x01, kBulk), endpoint_descriptor(0x81, kBulk)}}});
}

usb::FakeDeviceSetup device(std::uint16_t vid, std::uint16_t pid,
                            std::optional<std::string> serial = std::nullopt,
                            std::optional<std::string> product = std::nullopt) {
  return {{vid, pid, std::move(serial), std::move(product), 0, {}, std::nullopt},
          {one_interface_config()},
          {},
          {}};
}

base::PrinterEntry usb_printer(std::string name, std::string address) {
  base::PrinterEntry p;
  p.device_id = "p-1";
  p.name = std::move(name);
  p.connection = "usb";
  p.address = std::move(address);
  return p;
}

class UsbPrinterTest : public ::testing::Test {
 protected:
  UsbPrinterTest() { log::set_debug_logging(true); }
  ~UsbPrinterTest() override { log::set_debug_logging(false); }

  // The diag lines written so far, without the level.
  std::vector<std::string> diag_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(capture_.text());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("info ")) lines.push_back(line.substr(5));
    }
    return lines;
  }
  std::shared_ptr<usb::FakeBackend> bus_ = std::make_shared<usb::FakeBackend>();
  hub::testing::LogCapture capture_{"diag"};
};

struct AddressCase {
  std::string address;
  std::string mode;  // "" when nothing matches
};

TEST_F(UsbPrinterTest, AddressFormsOfSerialAndIds) {
  const AddressCase cases[] = {
      {"S1", "serial"},
      {"  S1\t", "serial"},
      {"s1", ""},  // letter case counts
      {" 0x0A5F:0x0166 ", "vid:pid"},
      {"0a5f:0166", "vid:pid"},
      {"0A5F:0166", "vid:pid"},
      {"0x0x0a5f:0x0x0x0166", "vid:pid"},
      {"+a5f:+166", "vid:pid"},
      {"0x+a5f:0166", "vid:pid"},
      {"00000a5f:0166", "vid:pid"},
      {"0X0A5F:0166", ""},  // only a lower-case x is stripped
      {"+0xa5f:0166", ""},
      {"++a5f:0166", ""},
      {"-a5f:0166", ""},
      {"+:0166", ""},
      {"-:0166", ""},
      {":0166", ""},
      {"0x:0166", ""},
      {"0a5f:", ""},
      {"0a5f:0166:1", ""},
      {"0a5f: 0166", ""},
      {"10a5f:0166", ""},  // does not fit in 16 bits
      {"0a5f:0167", ""},
      {"0a5f", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("address '" + c.address + "'");
    auto bus = std::make_shared<usb::FakeBackend>();
    hub::testing::LogCapture capture("diag");
    bus->add_device(device(0x0A5F, 0x0166, "S1", "ZTC ZD420"));
    auto link = find_usb_printer(usb_printer("Other", c.address), *bus);
    if (c.mode.empty()) {
      ASSERT_FALSE(link.has_value());
      EXPECT_EQ(link.error(), PrintError::offline("未找到 USB 打印机: Other"));
      EXPECT_EQ(bus->open_handles(), 0u);
    } else {
      ASSERT_TRUE(link.has_value()) << link.error();
      EXPECT_THAT(capture.text(), HasSubstr(fmt::format("匹配方式={}）", c.mode)));
    }
  }
}

struct MatchCase {
  std::string what;
  std::vector<usb::FakeDeviceSetup> devices;
  std::string name;
  std::string address;
  std::optional<std::size_t> opened;  // index of the device opened
  std::string mode;
};

TEST_F(UsbPrinterTest, DevicesInOrderRulesInOrder) {
  const MatchCase cases[] = {
      {"an earlier name match beats a later serial match",
       {device(0x0A5F, 0x0120, "X", "ZTC ZD420-203dpi"), device(0x1234, 0x0001, "ADDR")},
       "zd420",
       "ADDR",
       0,
       "zebra_name_fallback"},
      {"an earlier serial equal to the id text beats the ids",
       {device(0x1234, 0x0001, "0x0A5F:0x0166"), device(0x0A5F, 0x0166, "Z")},
       "p",
       " 0x0A5F:0x0166 ",
       0,
       "serial"},
      {"serial is tried before the ids on one device",
       {device(0x0A5F, 0x0166, "0a5f:0166", "ZD")},
       "ZD",
       "0a5f:0166",
       0,
       "serial"},
      {"ids match a later device",
       {device(0x1234, 0x0001, "A", "ZTC x"), device(0x0A5F, 0x0166)},
       "nothing",
       "0a5f:0166",
       1,
       "vid:pid"},
      {"the name rule ignores letter case",
       {device(0x0A5F, 0x0120, std::nullopt, "ZTC ZD420-203dpi ZPL")},
       "zd420-203DPI",
       "unknown",
       0,
       "zebra_name_fallback"},
      {"the name rule is for vendor 0x0A5F only",
       {device(0x0A60, 0x0120, std::nullopt, "ZTC ZD420")},
       "ZD420",
       "unknown",
       std::nullopt,
       ""},
      {"the name rule needs a product string",
       {device(0x0A5F, 0x0120)},
       "",
       "unknown",
       std::nullopt,
       ""},
      {"an empty name takes the first 0x0A5F device with a product string",
       {device(0x0A5F, 0x0001), device(0x1234, 0x0002, std::nullopt, "Other"),
        device(0x0A5F, 0x0003, std::nullopt, "Anything")},
       "",
       "unknown",
       2,
       "zebra_name_fallback"},
      {"a product string shorter than the name",
       {device(0x0A5F, 0x0001, {}, "ZD")},
       "ZD420",
       "",
       std::nullopt,
       ""},
      {"no devices", {}, "ZD420", "S1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bus = std::make_shared<usb::FakeBackend>();
    hub::testing::LogCapture capture("diag");
    for (const auto& d : c.devices) bus->add_device(d);
    auto link = find_usb_printer(usb_printer(c.name, c.address), *bus);
    if (!c.opened) {
      ASSERT_FALSE(link.has_value());
      EXPECT_EQ(link.error(), PrintError::offline(fmt::format(kUsbNotFound, c.name)));
      EXPECT_THAT(bus->events(), ElementsAre("enumerate"));
      continue;
    }
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_EQ(bus->events().at(1), fmt::format("open #{}", *c.opened));
    EXPECT_THAT(capture.text(), HasSubstr(fmt::format("匹配方式={}）", c.mode)));
  }
}

TEST_F(UsbPrinterTest, LogsEveryStepOfASuccessfulOpen) {
  bus_->add_device(device(0x0A5F, 0x0166, "D4J1", "ZTC ZD420"));
  auto link = find_usb_printer(usb_printer("ZD420", " D4J1 "), *bus_);
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(link->out_endpoint(), 0x01);
  EXPECT_EQ(link->in_endpoint(), 0x81);
  EXPECT_THAT(
      diag_lines(),
      ElementsAre("[ZD420|p-1] usb 枚举完成，共 1 台设备，按 address=D4J1 匹配",
                  "[ZD420|p-1] usb 枚举命中（匹配方式=serial）: vid=0A5F pid=0166 "
                  "serial=D4J1 address=D4J1",
                  "[ZD420|p-1] usb open 开始: vid=0A5F pid=0166 serial=D4J1",
                  "[ZD420|p-1] usb open 成功",
                  "[ZD420|p-1] usb 端点选择: 接口=Some(0) OUT=0x01 IN=0x81",
                  "[ZD420|p-1] usb claim 接口 0 开始", "[ZD420|p-1] usb claim 接口 0 成功"));
}

TEST_F(UsbPrinterTest, LogsAMissingSerialAndAMiss) {
  bus_->add_device(device(0x05E0, 0x0A0B));
  ASSERT_TRUE(find_usb_printer(usb_printer("L", "5e0:a0b"), *bus_).has_value());
  ASSERT_FALSE(find_usb_printer(usb_printer("L", "5e0:a0c"), *bus_).has_value());
  const auto lines = diag_lines();
  EXPECT_THAT(lines,
              ::testing::Contains("[L|p-1] usb 枚举命中（匹配方式=vid:pid）: vid=05E0 pid=0A0B "
                                  "serial=<无序列号> address=5e0:a0b"));
  EXPECT_THAT(lines,
              ::testing::Contains("[L|p-1] usb open 开始: vid=05E0 pid=0A0B serial=<无序列号>"));
  EXPECT_EQ(lines.back(), "[L|p-1] usb 枚举未命中: address=5e0:a0c，无匹配设备");
}

struct EndpointCase {
  std::string what;
  std::vector<usb::Bytes> configs;
  std::optional<std::uint8_t> interface_number;  // none: no OUT endpoint
  std::uint8_t out = 0;
  std::optional<std::uint8_t> in;
  std::string logged;  // the endpoint line after the tag
};

TEST_F(UsbPrinterTest, EndpointWalk) {
  const auto ep = [](std::uint8_t a, std::uint8_t attr = kBulk) {
    return endpoint_descriptor(a, attr);
  };
  const EndpointCase cases[] = {
      {"OUT on a later interface, IN elsewhere",
       {usb::config_descriptor({{0, 0, {ep(0x81), ep(0x03, kInterrupt)}}, {1, 0, {ep(0x02)}}})},
       1,
       0x02,
       0x81,
       "接口=Some(1) OUT=0x02 IN=0x81"},
      {"short endpoint descriptors are skipped",
       {usb::config_descriptor(
           {{0, 0, {endpoint_descriptor(0x01, kBulk, 6), ep(0x03), ep(0x84)}}})},
       0,
       0x03,
       0x84,
       "接口=Some(0) OUT=0x03 IN=0x84"},
      {"non-bulk endpoints are ignored",
       {usb::config_descriptor(
           {{0, 0, {ep(0x01, kInterrupt), ep(0x81, kInterrupt), ep(0x02), ep(0x05, 0x01)}}})},
       0,
       0x02,
       std::nullopt,
       "接口=Some(0) OUT=0x02 IN=<无>"},
      {"later endpoints of either direction are ignored",
       {usb::config_descriptor({{0, 0, {ep(0x01), ep(0x81)}}, {1, 0, {ep(0x02), ep(0x82)}}})},
       0,
       0x01,
       0x81,
       "接口=Some(0) OUT=0x01 IN=0x81"},
      {"interfaces by ascending number",
       {usb::config_descriptor({{2, 0, {ep(0x05), ep(0x85)}}, {1, 0, {ep(0x01)}}})},
       1,
       0x01,
       0x85,
       "接口=Some(1) OUT=0x01 IN=0x85"},
      {"alternate settings in descriptor order",
       {usb::config_descriptor({{0, 0, {}}, {0, 1, {ep(0x06), ep(0x86)}}})},
       0,
       0x06,
       0x86,
       "接口=Some(0) OUT=0x06 IN=0x86"},
      {"a later configuration",
       {usb::config_descriptor({{0, 0, {ep(0x81)}}}), usb::config_descriptor({{3, 0, {ep(0x07)}}})},
       3,
       0x07,
       0x81,
       "接口=Some(3) OUT=0x07 IN=0x81"},
      {"only a bulk IN endpoint",
       {usb::config_descriptor({{0, 0, {ep(0x81)}}})},
       std::nullopt,
       0,
       0x81,
       "接口=None OUT=<无> IN=0x81"},
      {"no configuration", {}, std::nullopt, 0, std::nullopt, "接口=None OUT=<无> IN=<无>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bus = std::make_shared<usb::FakeBackend>();
    hub::testing::LogCapture capture("diag");
    bus->add_device({{0x0A5F, 0x0166, "S1", "ZD", 0, {}, std::nullopt}, c.configs, {}, {}});
    auto link = find_usb_printer(usb_printer("P", "S1"), *bus);
    EXPECT_THAT(capture.text(), HasSubstr("[P|p-1] usb 端点选择: " + c.logged + "\n"));
    if (!c.interface_number) {
      ASSERT_FALSE(link.has_value());
      EXPECT_EQ(link.error(), PrintError::usb_failed("未找到 bulk OUT 端点"));
      EXPECT_THAT(bus->events(), ElementsAre("enumerate", "open #0", "close #0"));
      continue;
    }
    ASSERT_TRUE(link.has_value()) << link.error();
    EXPECT_EQ(link->out_endpoint(), c.out);
    EXPECT_EQ(link->in_endpoint(), c.in);
    EXPECT_EQ(bus->events().back(), fmt::format("claim #0 interface {}", *c.interface_number));
  }
}

TEST_F(UsbPrinterTest, OpenOrClaimRefusedAsksForTheDriver) {
  struct Case {
    std::optional<std::string> open_error, claim_error;
    std::string logged;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"Access denied (insufficient permissions)",
       std::nullopt,
       "[P|p-1] usb open 失败: Access denied (insufficient permissions)",
       {"enumerate"}},
      {std::nullopt,
       "Resource busy",
       "[P|p-1] usb claim 接口 0 失败: Resource busy",
       {"enumerate", "open #0", "close #0"}},
  };
  for (const auto& c : cases) {
    const std::string cause = c.open_error.value_or(c.claim_error.value_or(""));
    SCOPED_TRACE(cause);
    auto bus = std::make_shared<usb::FakeBackend>();
    hub::testing::LogCapture capture("diag");
    auto setup = device(0x0A5F, 0x0166, "S1");
    setup.open_error = c.open_error;
    setup.claim_error = c.claim_error;
    bus->add_device(setup);
    auto link = find_usb_printer(usb_printer("P", "S1"), *bus);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().code(), "USB_DRIVER_WINUSB_REQUIRED");
    EXPECT_EQ(print_error_message(link.error()),
              "无法打开 USB 打印机（Windows 需要 WinUSB 驱动）：" + cause +
                  "。请按设置向导用 Zadig 安装驱动，或改用网口连接。");
    EXPECT_THAT(capture.text(), HasSubstr(c.logged + "\n"));
    EXPECT_EQ(bus->events(), c.events);
    EXPECT_EQ(bus->open_handles(), 0u);
  }
}

TEST_F(UsbPrinterTest, EnumerationFailure) {
  bus_->fail_enumeration("Insufficient memory");
  auto link = find_usb_printer(usb_printer("P", "S1"), *bus_);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), PrintError::usb_failed("枚举 USB 失败: Insufficient memory"));
}

TEST_F(UsbPrinterTest, TheLinkHoldsTheDeviceUntilReleased) {
  bus_->add_device(device(0x0A5F, 0x0166, "S1"));
  bus_->add_device(device(0x0A5F, 0x0167, "S2"));
  {
    auto link = find_usb_printer(usb_printer("P", "S2"), *bus_);
    ASSERT_TRUE(link.has_value());
    UsbPrinterLink moved = std::move(*link);
    link = std::unexpected(PrintError::timeout());
    EXPECT_EQ(bus_->open_handles(), 1u);
    ASSERT_TRUE(moved.bulk_out("^XA^XZ", 1s).has_value());
  }
  EXPECT_THAT(bus_->events(), ElementsAre("enumerate", "open #1", "claim #1 interface 0",
                                          "release #1 interface 0", "close #1"));
  EXPECT_EQ(bus_->open_handles(), 0u);
  // Every call opens anew.
  ASSERT_TRUE(find_usb_printer(usb_printer("P", "S2"), *bus_).has_value());
  EXPECT_EQ(bus_->events().size(), 10u);
}

// Strings come from the kernel's copies under sysfs, so a device that the enumeration may not
// open still matches by serial, and only the printer chosen is opened.
TEST_F(UsbPrinterTest, SerialFromSysfsMatchesAndOnlyThatDeviceIsOpened) {
  hub::testing::TempDir sysfs;
  const auto lay = [&](const std::string& name, const std::string& serial) {
    std::filesystem::create_directories(sysfs.path() / name);
    std::ofstream(sysfs.path() / name / "serial") << serial << "\n";
    std::ofstream(sysfs.path() / name / "product") << "ZTC ZD420\n";
  };
  lay("1-1", "S1");
  lay("1-2.3", "S2");
  for (const std::string name : {"1-1", "1-2.3"}) {
    const auto index = bus_->add_device(device(0x0A5F, 0x0166));  // no strings of its own
    bus_->set_sysfs_name(index, name);
  }
  auto bus = usb::with_sysfs_strings(bus_, sysfs.path());
  auto link = find_usb_printer(usb_printer("P", "S2"), *bus);
  ASSERT_TRUE(link.has_value()) << link.error();
  ASSERT_TRUE(link->bulk_out("^XA^XZ", 1s).has_value());
  EXPECT_THAT(bus_->events(), ElementsAre("enumerate", "open #1", "claim #1 interface 0"));
  EXPECT_EQ(bus_->writes().at(0).device, 1u);
}

class UsbLinkTransferTest : public UsbPrinterTest {
 protected:
  UsbLinkTransferTest() {
    bus_->add_device(device(0x0A5F, 0x0166, "S1"));
    auto found = find_usb_printer(usb_printer("P", "S1"), *bus_);
    EXPECT_TRUE(found.has_value());
    link_.emplace(std::move(*found));
  }
  using Kind = UsbPrinterLink::TransferError::Kind;
  std::optional<UsbPrinterLink> link_;
};

TEST_F(UsbLinkTransferTest, BulkOutWritesTheWholeBufferOrReportsTheError) {
  ASSERT_TRUE(link_->bulk_out("^XA^FDone^FS^XZ", 15s).has_value());
  ASSERT_TRUE(link_->bulk_out("", 15s).has_value());  // an empty label is still sent
  bus_->script_out(usb::FakeTransfer::fail("Pipe error"));
  auto failed = link_->bulk_out("^XA^XZ", 15s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Failed);
  EXPECT_EQ(failed.error().text, "Pipe error");
  EXPECT_EQ(bus_->writes(),
            (std::vector<usb::FakeWrite>{{0, 0x01, "^XA^FDone^FS^XZ"}, {0, 0x01, ""}}));
}

TEST_F(UsbLinkTransferTest, AStalledTransferIsCancelledAtTheLimit) {
  bus_->script_out(usb::FakeTransfer::stall());
  const auto started = std::chrono::steady_clock::now();
  auto r = link_->bulk_out("^XA^XZ", 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::TimedOut);
  EXPECT_TRUE(bus_->writes().empty());
  EXPECT_EQ(bus_->events().back(), "cancel #0 0x01");
  // The cancelled bytes never arrive later: only the next transfer's bytes do.
  ASSERT_TRUE(link_->bulk_out("next", 1s).has_value());
  EXPECT_EQ(bus_->writes(), (std::vector<usb::FakeWrite>{{0, 0x01, "next"}}));
}

TEST_F(UsbLinkTransferTest, AStopRequestCancelsTheTransferInFlight) {
  bus_->script_out(usb::FakeTransfer::stall());
  std::stop_source stop;
  auto pending = std::async(std::launch::async,
                            [&] { return link_->bulk_out("^XA^XZ", 1h, stop.get_token()); });
  bus_->wait_stalled();
  stop.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Stopped);
  EXPECT_TRUE(bus_->writes().empty());
  EXPECT_EQ(bus_->events().back(), "cancel #0 0x01");
  // Already stopped: nothing is submitted.
  auto again = link_->bulk_out("^XA^XZ", 1s, stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Kind::Stopped);
  EXPECT_TRUE(bus_->writes().empty());
}

TEST_F(UsbLinkTransferTest, BulkInReadsFromTheInEndpoint) {
  bus_->script_in(
      usb::FakeTransfer::complete("\x02"
                                  "030,0,0,1245,000,0,0,0,000,0,0,0\x03"));
  auto got = link_->bulk_in(4096, 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "\x02"
            "030,0,0,1245,000,0,0,0,000,0,0,0\x03");
  // A printer that says nothing runs into the limit.
  auto silent = link_->bulk_in(4096, 20ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, Kind::TimedOut);
  EXPECT_EQ(bus_->events().back(), "cancel #0 0x81");
}

TEST_F(UsbPrinterTest, BulkInWithoutAnInEndpointFails) {
  bus_->add_device({{0x0A5F, 0x0166, "S1", {}, 0, {}, std::nullopt},
                    {usb::config_descriptor({{0, 0, {endpoint_descriptor(0x01, kBulk)}}})},
                    {},
                    {}});
  auto link = find_usb_printer(usb_printer("P", "S1"), *bus_);
  ASSERT_TRUE(link.has_value());
  auto got = link->bulk_in(4096, 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, kNoBulkInEndpoint);
}

}  // namespace
}  // namespace hub::print
