/*
 * Checks the USB code mostly without hardware: descriptors are built as bytes, and the kernel's
 * device folder is imitated in a temporary directory. The parsing tests pin down what is kept from
 * odd or damaged input, and the sysfs and failure-text tests run tables of cases through one
 * function each. Only the last test touches the real bus, comparing libusb's device list with what
 * the kernel shows on the machine running it.
 */
#include "core/platform/usb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_env.hpp"
#include "testing/usb_fake.hpp"

namespace hub::platform::usb {
namespace {

using ::testing::ElementsAre;

TEST(ParseConfigDescriptor, SettingsAndEndpointsAsFound) {
  // The parser asks no minimum size of an endpoint beyond its two leading bytes, so this one must
  // come back byte for byte.
  const Bytes short_ep = endpoint_descriptor(0x02, kBulk, 5);
  Bytes raw = config_descriptor({{0, 0, {endpoint_descriptor(0x01, kBulk), short_ep}},
                                 {0, 1, {}},
                                 {1, 0, {endpoint_descriptor(0x81, kInterrupt)}}});
  // A class-specific descriptor between the endpoints is stepped over.
  const Bytes class_specific = {5, 0x24, 1, 2, 3};
  // The offset is the configuration header (9), the first interface descriptor (9) and its first
  // endpoint (7), so the extra bytes land at 25, right before short_ep. The parser goes by the
  // size of the buffer, so the total length in the header needs no update.
  raw.insert(raw.begin() + 9 + 9 + 7, class_specific.begin(), class_specific.end());

  const auto settings = parse_config_descriptor(raw);
  ASSERT_EQ(settings.size(), 3u);
  EXPECT_EQ(settings[0].interface_number, 0);
  EXPECT_EQ(settings[0].alternate_setting, 0);
  EXPECT_THAT(settings[0].endpoints, ElementsAre(endpoint_descriptor(0x01, kBulk), short_ep));
  EXPECT_EQ(settings[1].alternate_setting, 1);
  EXPECT_TRUE(settings[1].endpoints.empty());
  EXPECT_EQ(settings[2].interface_number, 1);
  EXPECT_THAT(settings[2].endpoints, ElementsAre(endpoint_descriptor(0x81, kInterrupt)));
}

TEST(ParseConfigDescriptor, MalformedInputEndsTheWalk) {
  const Bytes ep = endpoint_descriptor(0x01, kBulk);
  // A complete interface descriptor: length 9, type 4, interface 0, alternate setting 0. The cases
  // below put it before a broken descriptor to show that a setting already found is kept.
  const Bytes header = {9, 4, 0, 0, 1, 7, 1, 2, 0};
  const Bytes config_header = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Endpoints before any interface belong to none.
  EXPECT_TRUE(parse_config_descriptor(cat({config_header, ep})).empty());
  // A short interface descriptor starts no setting; its endpoints are dropped.
  auto after_short = parse_config_descriptor(cat({config_header, {8, 4, 0, 0, 1, 7, 1, 2}, ep}));
  EXPECT_TRUE(after_short.empty());
  // A zero length cannot be stepped over; a length past the end is cut off.
  auto zero = parse_config_descriptor(cat({config_header, header, {0, 5}, ep}));
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_TRUE(zero[0].endpoints.empty());
  // The endpoint claims 7 bytes but only 4 remain, so it is dropped instead of being kept in part.
  auto truncated = parse_config_descriptor(cat({config_header, header, {7, 5, 0x01, 2}}));
  ASSERT_EQ(truncated.size(), 1u);
  EXPECT_TRUE(truncated[0].endpoints.empty());
  EXPECT_TRUE(parse_config_descriptor({}).empty());
}

// Builds a USB string descriptor: total length, type 3, then UTF-16 units with the low byte first.
// "AB" becomes {6, 3, 0x41, 0, 0x42, 0}. The length must fit one byte, so the text may have at
// most 126 units.
Bytes string_descriptor(std::u16string_view text) {
  Bytes raw = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t u : text) {
    raw.push_back(static_cast<std::uint8_t>(u & 0xFF));
    raw.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return raw;
}

TEST(StringDescriptorText, Utf16ToUtf8) {
  EXPECT_EQ(string_descriptor_text(string_descriptor(u"ZTC ZD420-203dpi")), "ZTC ZD420-203dpi");
  EXPECT_EQ(string_descriptor_text(string_descriptor(u"条码打印机")), "条码打印机");
  // This character takes two UTF-16 units, which must be joined into one code point.
  EXPECT_EQ(string_descriptor_text(string_descriptor(u"a\U0001F600b")), "a\U0001F600b");
  EXPECT_EQ(string_descriptor_text(string_descriptor(u"")), "");
  // Unpaired surrogates.
  EXPECT_EQ(string_descriptor_text(string_descriptor(u"a\xD800")), "a\uFFFD");
  EXPECT_EQ(string_descriptor_text(string_descriptor(u"\xDC00z")), "\uFFFDz");
  // The first high surrogate is followed by another high one and is replaced alone; the second
  // still pairs with the low one after it.
  EXPECT_EQ(string_descriptor_text(string_descriptor(u"\xD800\xD800\xDC00")), "\uFFFD\U00010000");
  // bLength bounds the text, not the buffer; an odd trailing byte is ignored.
  Bytes longer = string_descriptor(u"AB");
  // A length of 4 covers the two header bytes and one unit, so B is left out although its bytes
  // are in the buffer.
  longer[0] = 4;
  EXPECT_EQ(string_descriptor_text(longer), "A");
  Bytes odd = string_descriptor(u"AB");
  // A length of 5 leaves one byte after A, which is half a unit.
  odd[0] = 5;
  EXPECT_EQ(string_descriptor_text(odd), "A");
  // Not a string descriptor.
  EXPECT_EQ(string_descriptor_text(Bytes{4, 2, 'A', 0}), std::nullopt);
  // The type is right, but a length of 1 does not even cover the header; the next case has no type
  // byte at all.
  EXPECT_EQ(string_descriptor_text(Bytes{1, 3}), std::nullopt);
  EXPECT_EQ(string_descriptor_text(Bytes{4}), std::nullopt);
}

// The USB devices the kernel shows; none on a machine without a USB bus.
std::size_t sysfs_device_count() {
  std::size_t n = 0;
  std::error_code ec;
  // With the error code passed in, a missing folder gives an empty range instead of an exception,
  // and the count stays 0.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
    // The folder also lists interfaces, such as 1-1:1.0, which have no idVendor; counting them
    // would exceed the number of devices.
    if (std::filesystem::exists(entry.path() / "idVendor")) ++n;
  }
  return n;
}

TEST(SysfsStrings, TakenFromTheDevicesFolder) {
  testing::TempDir sysfs;
  const auto dev = sysfs.path() / "3-1.4";
  std::filesystem::create_directories(dev);
  std::ofstream(dev / "manufacturer") << "Zebra Technologies\n";
  std::ofstream(dev / "product") << "ZTC ZD420-203dpi\n";
  std::ofstream(dev / "serial") << "D7J1\xff\n";              // not UTF-8: repaired, not dropped
  std::filesystem::create_directories(sysfs.path() / "3-2");  // a device without strings

  struct Case {
    std::string name;
    std::optional<std::string> own_serial;
    bool found;
    DeviceInfo expected;
  };
  const auto info = [](std::string, std::optional<std::string> serial,
                       std::optional<std::string> product, std::optional<std::string> maker) {
    DeviceInfo i;
    i.serial_number = std::move(serial);
    i.product = std::move(product);
    i.manufacturer = std::move(maker);
    return i;
  };
  // The rows cover a string the device already has, which must win over the file; a folder without
  // string files, which still counts as found; and names that are absent, empty or contain a
  // slash, which must leave the info untouched.
  const Case cases[] = {
      {"3-1.4", std::nullopt, true,
       info("3-1.4", "D7J1\xEF\xBF\xBD", "ZTC ZD420-203dpi", "Zebra Technologies")},
      {"3-1.4", "OWN", true, info("3-1.4", "OWN", "ZTC ZD420-203dpi", "Zebra Technologies")},
      {"3-2", std::nullopt, true, info("3-2", std::nullopt, std::nullopt, std::nullopt)},
      {"3-9", std::nullopt, false, info("3-9", std::nullopt, std::nullopt, std::nullopt)},
      {"", std::nullopt, false, info("", std::nullopt, std::nullopt, std::nullopt)},
      {"../3-1.4", std::nullopt, false, info("../3-1.4", std::nullopt, std::nullopt, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with only the row's own serial number, so any other string in the result must have
    // come from the folder.
    DeviceInfo got = info(c.name, c.own_serial, std::nullopt, std::nullopt);
    EXPECT_EQ(fill_strings_from_sysfs(got, c.name, sysfs.path()), c.found);
    EXPECT_EQ(got, c.expected);
  }
}

// A refused open on Linux is a missing udev rule, not a driver: the text names the node and
// the rule; other failures keep the library's text alone.
TEST(AccessFailureText, NamesTheNodeAndTheRuleWhereLinuxExplainsIt) {
  struct Case {
    int code;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {-3,  // LIBUSB_ERROR_ACCESS
       {"Access denied (insufficient permissions)", "/dev/bus/usb/001/004", "udev",
        "install.sh --install-udev-rule"},
       {}},
      {-6, {"Resource busy", "/dev/bus/usb/001/004", "CUPS"}, {"udev"}},  // LIBUSB_ERROR_BUSY
      {-4, {"No such device (it may have been disconnected)"}, {"/dev/bus/usb", "udev"}},
      {-12, {"Operation not supported or unimplemented on this platform"}, {"/dev/bus/usb"}},
  };
  for (const auto& c : cases) {
    const std::string text = access_failure_text(c.code, 1, 4);
    SCOPED_TRACE(text);
    for (const auto& part : c.has) EXPECT_THAT(text, ::testing::HasSubstr(part));
    // The lacks list keeps advice for one failure out of another, for instance udev out of the
    // text for a busy device.
    for (const auto& part : c.lacks) EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(part)));
  }
  // Bus 12 is padded to three digits and address 127 already has them; the punctuation after it
  // shows that nothing is appended to the number.
  EXPECT_THAT(access_failure_text(-3, 12, 127), ::testing::HasSubstr("/dev/bus/usb/012/127；"));
}

TEST(LibusbBackend, EnumeratesWhatTheKernelShows) {
  for (int round = 0; round < 2; ++round) {  // the context is made once and kept
    auto devices = libusb_backend()->enumerate();
    ASSERT_TRUE(devices.has_value()) << devices.error().text;
    // Root hubs have an idVendor file and are listed by libusb too, so the two counts cover the
    // same devices.
    EXPECT_EQ(devices->size(), sysfs_device_count());
  }
}

}  // namespace
}  // namespace hub::platform::usb
