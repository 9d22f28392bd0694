#include "core/scale/hid_scale.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "testing/hid_fake.hpp"
#include "testing/log_capture.hpp"

namespace hub::scale {
namespace {

namespace hid = platform::hid;
using Kind = HidScaleError::Kind;

struct Failure {
  Kind kind;
  std::int64_t number;
};

struct ParseCase {
  std::string what;
  hid::Bytes report;
  std::variant<ScaleReading, Failure> expected;
};

TEST(ParseHidReport, ReportLayoutUnitsAndErrors) {
  const ScaleReading stable_500g{500, "g", true};
  hid::Bytes long_report(64, 0xEE);
  const hid::Bytes head = {0, 4, 3, 0xF4, 1, 0, 0};
  std::copy(head.begin(), head.end(), long_report.begin());
  const ParseCase cases[] = {
      {"6 bytes", {4, 3, 0xF4, 1, 0, 0}, stable_500g},
      {"leading report id 0 skipped", {0, 4, 3, 0xF4, 1, 0, 0}, stable_500g},
      {"leading report id 9 skipped", {9, 4, 3, 0xF4, 1, 0, 0}, stable_500g},
      {"64 bytes, tail unused", long_report, stable_500g},
      // 3 is a valid status, so nothing is skipped: unit 4, weight 0xF403, exponent 1.
      {"7 bytes, status first", {3, 4, 3, 0xF4, 1, 0, 0}, ScaleReading{-30690000, "kg", false}},
      {"6 bytes never shifted", {0, 4, 3, 0xF4, 1, 0}, Failure{Kind::UnknownStatus, 0}},
      {"oz", {4, 11, 25, 0, 0xFF, 0}, ScaleReading{70.87375, "oz", true}},
      {"lb", {4, 12, 1, 0, 0, 0}, ScaleReading{453.592, "lb", true}},
      {"mg", {4, 2, 0xDC, 0x05, 0, 0}, ScaleReading{1.5, "mg", true}},
      {"kg", {4, 4, 2, 0, 0xFD, 0}, ScaleReading{2, "kg", true}},
      {"0xFFFF is -1", {4, 3, 0xFF, 0xFF, 0, 0}, ScaleReading{-1, "g", true}},
      {"tenths are exact", {4, 3, 3, 0, 0xFF, 0}, ScaleReading{0.3, "g", true}},
      {"exponent 6", {4, 3, 1, 0, 6, 0}, ScaleReading{1e6, "g", true}},
      {"exponent -6", {4, 3, 1, 0, 0xFA, 0}, ScaleReading{1e-6, "g", true}},
      {"overload is a reading", {6, 3, 0xF4, 1, 0, 0}, ScaleReading{500, "g", false}},
      {"zeroed", {2, 3, 0, 0, 0, 0}, ScaleReading{0, "g", false}},
      {"status 8", {8, 3, 1, 0, 0, 0}, ScaleReading{1, "g", false}},
      {"5 bytes", {4, 3, 0xF4, 1, 0}, Failure{Kind::ShortData, 5}},
      {"empty", {}, Failure{Kind::ShortData, 0}},
      {"exponent 7 before the unit", {4, 1, 1, 0, 7, 0}, Failure{Kind::BadExponent, 7}},
      {"exponent -7", {4, 3, 1, 0, 0xF9, 0}, Failure{Kind::BadExponent, -7}},
      {"unit 1", {4, 1, 1, 0, 0, 0}, Failure{Kind::UnknownUnit, 1}},
      {"unit 5", {4, 5, 1, 0, 0, 0}, Failure{Kind::UnknownUnit, 5}},
      {"unit 10", {4, 10, 1, 0, 0, 0}, Failure{Kind::UnknownUnit, 10}},
      {"unit 255", {4, 255, 1, 0, 0, 0}, Failure{Kind::UnknownUnit, 255}},
      {"unit before status", {0, 1, 1, 0, 0, 0}, Failure{Kind::UnknownUnit, 1}},
      {"status 0", {0, 3, 1, 0, 0, 0}, Failure{Kind::UnknownStatus, 0}},
      {"status 9", {9, 3, 1, 0, 0, 0}, Failure{Kind::UnknownStatus, 9}},
  };
  for (const ParseCase& c : cases) {
    const auto parsed = parse_hid_report(c.report);
    if (const auto* want = std::get_if<ScaleReading>(&c.expected)) {
      ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().display_text();
      EXPECT_DOUBLE_EQ(parsed->weight_g, want->weight_g) << c.what;
      EXPECT_EQ(parsed->unit, want->unit) << c.what;
      EXPECT_EQ(parsed->stable, want->stable) << c.what;
    } else {
      const auto& fail = std::get<Failure>(c.expected);
      ASSERT_FALSE(parsed.has_value()) << c.what;
      EXPECT_EQ(parsed.error().kind, fail.kind) << c.what;
      EXPECT_EQ(parsed.error().number, fail.number) << c.what;
    }
  }
}

TEST(ParseHidReport, LogsEachParsedReportOnly) {
  testing::LogCapture log("scale");
  ASSERT_TRUE(parse_hid_report(hid::Bytes{4, 3, 0xF4, 1, 0, 0}));
  ASSERT_TRUE(parse_hid_report(hid::Bytes{3, 11, 25, 0, 0xFF, 0}));
  ASSERT_TRUE(parse_hid_report(hid::Bytes{5, 3, 0xFF, 0xFF, 0, 0}));
  ASSERT_FALSE(parse_hid_report(hid::Bytes{9, 3, 1, 0, 0, 0}));
  EXPECT_EQ(log.text(),
            "info 秤读数: 500 g = 500.00 g，状态=4（稳定）\n"
            "info 秤读数: 2.5 oz = 70.87 g，状态=3（称重中）\n"
            "info 秤读数: -1 g = -1.00 g，状态=5（欠载）\n");
}

TEST(HidScaleError, DisplayTextsCarryTheirValues) {
  EXPECT_EQ(HidScaleError::usb_init("udev down").display_text(),
            "USB 设备访问初始化失败（udev down），请重启 Hub 再试");
  EXPECT_EQ(HidScaleError::not_found().display_text(),
            "找不到该电子秤（可能已被拔出），请重新插拔后点重新搜索");
  EXPECT_EQ(HidScaleError::short_data(5).display_text(),
            "电子秤返回的数据异常（仅 5 字节），请重新读取；若反复出现请联系厂商确认型号兼容性");
  EXPECT_EQ(HidScaleError::unknown_unit(200).display_text(),
            "电子秤报告的单位代码无法识别（200），该型号可能不受支持，请联系技术支持");
  EXPECT_EQ(HidScaleError::unknown_status(9).display_text(),
            "电子秤报告的状态代码无法识别（9），请重新读取；若反复出现请联系技术支持");
  EXPECT_EQ(HidScaleError::bad_exponent(-7).display_text(),
            "电子秤返回的数值指数异常（10^-7），请重新读取；若反复出现请联系技术支持");
  EXPECT_EQ(
      HidScaleError::timeout().display_text(),
      "读取电子秤数据失败（超时：1 秒内没有收到数据），请确认秤已开机并放在平稳台面，再点重新读取");
  EXPECT_EQ(HidScaleError::write_failed("Input/output error").display_text(),
            "向秤发送请求失败：Input/output error");
}

hid::DeviceInfo scale_info(std::string path, std::uint16_t vid, std::uint16_t pid,
                           std::optional<std::string> serial,
                           std::optional<std::string> manufacturer = std::nullopt,
                           std::optional<std::string> product = std::nullopt) {
  return {std::move(path),
          vid,
          pid,
          kHidScaleUsagePage,
          0,
          std::move(serial),
          std::move(manufacturer),
          std::move(product)};
}

TEST(HidScaleIdentity, DeviceIdAndName) {
  struct Case {
    hid::DeviceInfo info;
    std::string id;
    std::string name;
  };
  const Case cases[] = {
      {scale_info("a", 0x0EB8, 0xF000, " SN 42 ", "Acme", "Scale"), "scale:SN 42", "Acme Scale"},
      {scale_info("b", 0x0EB8, 0xF000, "  ", " Acme ", "Scale "), "scale:0eb8:f000",
       " Acme  Scale "},
      {scale_info("c", 0x1, 0xABCD, "", "Acme"), "scale:0001:abcd", "Acme"},
      {scale_info("d", 0x1, 0xABCD, std::nullopt, std::nullopt, "Scale"), "scale:0001:abcd",
       "Scale"},
      {scale_info("e", 0xFFFF, 0, std::nullopt), "scale:ffff:0000", "USB 电子秤"},
      {scale_info("f", 0, 0, "X", "", ""), "scale:X", " "},
      {scale_info("g", 0, 0, "X", "", std::nullopt), "scale:X", ""},
      {scale_info("h", 0, 0, "X", std::nullopt, ""), "scale:X", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hid_scale_device_id(c.info), c.id) << c.info.path;
    EXPECT_EQ(hid_scale_name(c.info), c.name) << c.info.path;
  }
}

// A bus with a named scale, a keyboard (another usage page) whose serial would give a scale
// id, and two identical scales without serial numbers.
class HidScaleBus : public ::testing::Test {
 protected:
  HidScaleBus() {
    named = fake->add_device(scale_info("/dev/hidraw0", 0x0EB8, 0xF000, " S1 ", "Acme", "Scale"));
    hid::DeviceInfo keyboard = scale_info("/dev/hidraw1", 0x046D, 0xC31C, "K1", "Logi", "Kbd");
    keyboard.usage_page = 0x01;
    fake->add_device(keyboard);
    first_twin = fake->add_device(scale_info("/dev/hidraw2", 0x1446, 0x6A73, std::nullopt));
    second_twin = fake->add_device(scale_info("/dev/hidraw3", 0x1446, 0x6A73, std::nullopt));
  }

  std::shared_ptr<hid::FakeBackend> fake = std::make_shared<hid::FakeBackend>();
  std::size_t named = 0;
  std::size_t first_twin = 0;
  std::size_t second_twin = 0;
};

TEST_F(HidScaleBus, DiscoveryListsScalesInOrderAndLogsEach) {
  testing::LogCapture log("scale");
  const auto found = discover_hid_scales(*fake);
  const std::vector<DiscoveredScale> expected = {
      {"scale:S1", "Acme Scale", "usb", "S1", "ready", "hid"},
      {"scale:1446:6a73", "USB 电子秤", "usb", "1446:6a73", "ready", "hid"},
      {"scale:1446:6a73", "USB 电子秤", "usb", "1446:6a73", "ready", "hid"},
  };
  EXPECT_EQ(found, expected);
  EXPECT_EQ(log.text(),
            "info 发现电子秤: Acme Scale (scale:S1)\n"
            "info 发现电子秤: USB 电子秤 (scale:1446:6a73)\n"
            "info 发现电子秤: USB 电子秤 (scale:1446:6a73)\n");
  EXPECT_EQ(fake->opens(named), 0u);
}

TEST_F(HidScaleBus, FailedEnumerationEndsDiscoveryWithOneErrorLine) {
  fake->fail_enumeration("Couldn't create udev context");
  testing::LogCapture log("scale");
  EXPECT_TRUE(discover_hid_scales(*fake).empty());
  EXPECT_EQ(log.text(), "error HID 初始化失败，秤发现中止: Couldn't create udev context\n");
}

TEST_F(HidScaleBus, OpenTakesTheFirstScaleWithTheId) {
  auto device = open_hid_scale(*fake, "scale:1446:6a73");
  ASSERT_TRUE(device.has_value()) << device.error().display_text();
  EXPECT_EQ(fake->opens(first_twin), 1u);
  EXPECT_EQ(fake->opens(second_twin), 0u);
  ASSERT_TRUE(open_hid_scale(*fake, "scale:S1").has_value());
  EXPECT_EQ(fake->opens(named), 1u);
}

TEST_F(HidScaleBus, OpenFailures) {
  struct Case {
    std::string id;
    Kind kind;
    std::string text;
  };
  fake->fail_open("/dev/hidraw2", "Device or resource busy");
  const Case cases[] = {
      {"scale:missing", Kind::NotFound, ""},
      {"scale:K1", Kind::NotFound, ""},                                  // the keyboard is no scale
      {"scale:s1", Kind::NotFound, ""},                                  // ids compare exactly
      {"scale:1446:6a73", Kind::NoResponse, "Device or resource busy"},  // the second twin is
                                                                         // not tried
  };
  for (const Case& c : cases) {
    const auto device = open_hid_scale(*fake, c.id);
    ASSERT_FALSE(device.has_value()) << c.id;
    EXPECT_EQ(device.error().kind, c.kind) << c.id;
    EXPECT_EQ(device.error().text, c.text) << c.id;
  }
  EXPECT_EQ(fake->opens(second_twin), 0u);

  fake->fail_enumeration("Couldn't create udev context");
  const auto device = open_hid_scale(*fake, "scale:S1");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind, Kind::UsbInit);
  EXPECT_EQ(device.error().display_text(),
            "USB 设备访问初始化失败（Couldn't create udev context），请重启 Hub 再试");
}

TEST_F(HidScaleBus, ReadReturnsAtMostOneFullReportOrALibraryError) {
  hid::Bytes oversized(70, 0x11);
  fake->push_report(named, {4, 3, 0xF4, 1, 0, 0});
  fake->push_report(named, oversized);
  fake->push_error(named, "Input/output error");
  auto device = open_hid_scale(*fake, "scale:S1");
  ASSERT_TRUE(device.has_value());

  const auto first = read_hid_report(**device);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (hid::Bytes{4, 3, 0xF4, 1, 0, 0}));
  const auto second = read_hid_report(**device);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, hid::Bytes(kHidReportBytes, 0x11));
  const auto failed = read_hid_report(**device);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::ReadFailed);
  EXPECT_EQ(failed.error().display_text(),
            "读取电子秤数据失败（Input/output error），请确认秤已开机并放在平稳台面，再点重新读取");
}

TEST_F(HidScaleBus, ReadOnceParsesAndClosesTheDevice) {
  fake->push_report(named, {0, 4, 4, 0xE2, 4, 0xFD, 0});
  const auto reading = read_hid_scale_once(*fake, "scale:S1");
  ASSERT_TRUE(reading.has_value()) << reading.error().display_text();
  EXPECT_EQ(*reading, (ScaleReading{1250, "kg", true}));
  EXPECT_EQ(fake->reads(named), 1u);
  EXPECT_EQ(fake->opens(named), 1u);
  EXPECT_EQ(fake->open_handles(named), 0u);
}

TEST_F(HidScaleBus, ReadOnceGivesTheFirstErrorAndStillCloses) {
  fake->push_report(named, {4, 3, 1, 0});
  auto short_data = read_hid_scale_once(*fake, "scale:S1");
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().kind, Kind::ShortData);
  EXPECT_EQ(short_data.error().number, 4);
  EXPECT_EQ(fake->open_handles(named), 0u);

  EXPECT_EQ(read_hid_scale_once(*fake, "scale:missing").error().kind, Kind::NotFound);
}

TEST_F(HidScaleBus, SilentScaleTimesOutAfterOneSecondWithoutRetry) {
  const auto reading = read_hid_scale_once(*fake, "scale:S1");
  ASSERT_FALSE(reading.has_value());
  EXPECT_EQ(reading.error().kind, Kind::Timeout);
  EXPECT_EQ(reading.error().text, kHidReadTimeoutText);
  EXPECT_EQ(
      reading.error().display_text(),
      "读取电子秤数据失败（超时：1 秒内没有收到数据），请确认秤已开机并放在平稳台面，再点重新读取");
  EXPECT_EQ(fake->reads(named), 1u);
  EXPECT_EQ(fake->open_handles(named), 0u);
}

}  // namespace
}  // namespace hub::scale
